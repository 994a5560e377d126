/*
 * Looks up a canonical accelerator in a fixed table and gives its class and reason. The scan
 * compares whole texts and the first equal row wins; without one the result is the default,
 * NotReserved with an empty reason.
 */
#include "hotkey_blacklist.hpp"

#include <array>

namespace kiv::hotkey_blacklist {

namespace {

struct Row {
    std::string_view accelerator;
    Class cls;
    std::string_view reason;
};

// The colon in the reasons is the full-width U+FF1A; the slashes are ASCII.
constexpr std::string_view kMedia = "macOS 系统媒体/亮度/音量控制";

// Rows must use the spelling and modifier order of HotkeySpec::to_canonical, or they never match.
// Each row covers one exact combination: "Fn+Up" is reserved, "Shift+Fn+Up" is not. Keep the array
// size equal to the number of rows: a larger one adds blank rows, a smaller one does not compile.
constexpr std::array<Row, 33> kRows = {{
    {"Fn+Delete", Class::System, "macOS 系统功能：向前删除"},
    {"Fn+Down", Class::System, "macOS 系统功能：Page Down"},
    {"Fn+Enter", Class::System, "macOS 系统功能：字符选择器"},
    {"Fn+Escape", Class::System, "macOS 系统功能：听写/Siri"},
    {"Fn+F1", Class::System, kMedia},
    {"Fn+F10", Class::System, kMedia},
    {"Fn+F11", Class::System, kMedia},
    {"Fn+F12", Class::System, kMedia},
    {"Fn+F2", Class::System, kMedia},
    {"Fn+F3", Class::System, kMedia},
    {"Fn+F4", Class::System, kMedia},
    {"Fn+F5", Class::System, kMedia},
    {"Fn+F6", Class::System, kMedia},
    {"Fn+F7", Class::System, kMedia},
    {"Fn+F8", Class::System, kMedia},
    {"Fn+F9", Class::System, kMedia},
    {"Fn+Left", Class::System, "macOS 系统功能：Home"},
    {"Fn+Right", Class::System, "macOS 系统功能：End"},
    {"Fn+Up", Class::System, "macOS 系统功能：Page Up"},
    {"CommandOrControl+A", Class::Common, "全选"},
    {"CommandOrControl+C", Class::Common, "复制"},
    {"CommandOrControl+F", Class::Common, "查找"},
    {"CommandOrControl+H", Class::Common, "隐藏窗口"},
    {"CommandOrControl+M", Class::Common, "最小化窗口"},
    {"CommandOrControl+P", Class::Common, "打印"},
    {"CommandOrControl+Q", Class::Common, "退出应用"},
    {"CommandOrControl+S", Class::Common, "保存"},
    {"CommandOrControl+Space", Class::Common, "Spotlight / 输入法切换"},
    {"CommandOrControl+Tab", Class::Common, "macOS 应用切换器"},
    {"CommandOrControl+V", Class::Common, "粘贴"},
    {"CommandOrControl+W", Class::Common, "关闭窗口"},
    {"CommandOrControl+X", Class::Common, "剪切"},
    {"CommandOrControl+Z", Class::Common, "撤销"},
}};

}  // namespace

// The reason points into string literals, so it stays valid after the call.
Classification classify(std::string_view canonical) {
    for (const auto& row : kRows)
        if (row.accelerator == canonical) return Classification{row.cls, row.reason};
    return Classification{};
}

}  // namespace kiv::hotkey_blacklist
