// The JavaScript face of kiv-dragdrop: registration, the five synchronous exports, the reading
// of their request objects and the results and errors handed back to the caller. All platform
// work is done by dragdrop_mac.
#include <napi.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dragdrop_mac.hpp"
#include "platform.hpp"

namespace kiv::dragdrop {
namespace {

// A member of the wrong type counts as absent: each reader gives nothing unless the value has
// the expected JavaScript type.
std::optional<std::string> read_text(const Napi::Object& request, const char* name) {
  Napi::Value value = request.Get(name);
  if (!value.IsString()) return std::nullopt;
  return value.As<Napi::String>().Utf8Value();
}

// Node-API calls every view on an ArrayBuffer a buffer, a DataView included, but hands out the
// bytes only of typed arrays; a DataView is therefore not taken as a Buffer.
std::optional<std::vector<std::uint8_t>> read_bytes(const Napi::Object& request, const char* name) {
  Napi::Value value = request.Get(name);
  if (!value.IsBuffer() || value.IsDataView()) return std::nullopt;
  auto buffer = value.As<Napi::Buffer<std::uint8_t>>();
  return std::vector<std::uint8_t>(buffer.Data(), buffer.Data() + buffer.Length());
}

std::optional<bool> read_bool(const Napi::Object& request, const char* name) {
  Napi::Value value = request.Get(name);
  if (!value.IsBoolean()) return std::nullopt;
  return value.As<Napi::Boolean>().Value();
}

std::optional<Napi::Number> read_number(const Napi::Object& request, const char* name) {
  Napi::Value value = request.Get(name);
  if (!value.IsNumber()) return std::nullopt;
  return value.As<Napi::Number>();
}

std::vector<std::string> read_text_list(const Napi::Object& request, const char* name) {
  std::vector<std::string> texts;
  Napi::Value value = request.Get(name);
  if (!value.IsArray()) return texts;
  auto array = value.As<Napi::Array>();
  const std::uint32_t length = array.Length();
  for (std::uint32_t i = 0; i < length; ++i) {
    Napi::Value element = array.Get(i);
    if (element.IsString()) texts.push_back(element.As<Napi::String>().Utf8Value());
  }
  return texts;
}

// The first argument must be an object or a function; `null` and every other type are refused.
Napi::Object request_object(const Napi::CallbackInfo& info, const char* type_error) {
  if (info.Length() >= 1) {
    const napi_valuetype type = info[0].Type();
    if (type == napi_object || type == napi_function) return info[0].As<Napi::Object>();
  }
  throw Napi::TypeError::New(info.Env(), type_error);
}

// The platform layer's results are only meaningful when its work ran; a failed hop to the main
// thread becomes an Error of the calling function.
template <class F>
auto on_platform(Napi::Env env, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const MainThreadUnreachable& error) {
    throw Napi::Error::New(env, error.what());
  }
}

Napi::Object single_result(Napi::Env env, const char* name, bool value) {
  Napi::Object result = Napi::Object::New(env);
  result.Set(name, Napi::Boolean::New(env, value));
  return result;
}

Napi::Value StartDragSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object request = request_object(info, "Expected a drag request object");

  DragRequest drag;
  auto handle = read_bytes(request, "windowHandle");
  if (!handle) throw Napi::Error::New(env, "windowHandle must be a Buffer");
  drag.windowHandle = std::move(*handle);
  drag.plainText = read_text(request, "plainText").value_or("");
  drag.html = read_text(request, "html").value_or("");
  drag.previewText = read_text(request, "previewText").value_or("");
  drag.previewImagePng = read_bytes(request, "previewImagePng").value_or(std::vector<std::uint8_t>{});
  drag.files = read_text_list(request, "files");
  drag.gestureOnly = read_bool(request, "gestureOnly").value_or(false);

  const DragResult outcome = on_platform(env, [&] { return StartPlatformDrag(drag); });
  if (!outcome.error.empty()) throw Napi::Error::New(env, outcome.error);

  Napi::Object result = Napi::Object::New(env);
  result.Set("dropped", Napi::Boolean::New(env, outcome.dropped));
  if (outcome.hasDropPoint) {
    Napi::Object point = Napi::Object::New(env);
    point.Set("x", Napi::Number::New(env, outcome.x));
    point.Set("y", Napi::Number::New(env, outcome.y));
    result.Set("dropPoint", point);
  }
  return result;
}

Napi::Value PasteTextSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object request = request_object(info, "Expected a paste text request object");

  const std::string plain_text = read_text(request, "plainText").value_or("");
  const std::string html = read_text(request, "html").value_or("");
  const bool restore_clipboard = read_bool(request, "restoreClipboard").value_or(true);
  int delay_ms = 150;
  if (auto delay = read_number(request, "postPasteDelayMs")) delay_ms = std::max(delay->Int32Value(), 0);

  const bool pasted = on_platform(env, [&] { return PastePlatformText(plain_text, html, restore_clipboard, delay_ms); });
  return single_result(env, "pasted", pasted);
}

Napi::Value PasteFilesSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object request = request_object(info, "Expected a paste files request object");
  const std::vector<std::string> files = read_text_list(request, "files");
  return single_result(env, "pasted", on_platform(env, [&] { return PastePlatformFiles(files); }));
}

Napi::Value FocusPointSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object request = request_object(info, "Expected a focus point request object");
  auto x = read_number(request, "x");
  auto y = read_number(request, "y");
  if (!x || !y) throw Napi::TypeError::New(env, "focus point requires numeric x and y");
  const double px = x->DoubleValue();
  const double py = y->DoubleValue();
  return single_result(env, "focused", on_platform(env, [&] { return FocusPlatformPoint(px, py); }));
}

Napi::Value SetWindowPreventsActivationSync(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object request = request_object(info, "Expected a window activation request object");
  auto handle = read_bytes(request, "windowHandle");
  if (!handle) throw Napi::TypeError::New(env, "windowHandle must be a Buffer");
  const bool prevents_activation = read_bool(request, "preventsActivation").value_or(true);
  const bool applied =
      on_platform(env, [&] { return SetPlatformWindowPreventsActivation(*handle, prevents_activation); });
  return single_result(env, "applied", applied);
}

}  // namespace

#ifdef KIV_DRAGDROP_SIMULATION_EXPORT
// Test builds only: adds the export that drives and inspects the simulated desktop.
void add_simulation_export(Napi::Env env, Napi::Object exports);
#endif

namespace {

Napi::Object register_module(Napi::Env env, Napi::Object exports) {
  platform::serve_main_queue_from(env);
  exports.Set("startDragSync", Napi::Function::New(env, StartDragSync));
  exports.Set("pasteTextSync", Napi::Function::New(env, PasteTextSync));
  exports.Set("pasteFilesSync", Napi::Function::New(env, PasteFilesSync));
  exports.Set("focusPointSync", Napi::Function::New(env, FocusPointSync));
  exports.Set("setWindowPreventsActivationSync", Napi::Function::New(env, SetWindowPreventsActivationSync));
#ifdef KIV_DRAGDROP_SIMULATION_EXPORT
  add_simulation_export(env, exports);
#endif
  return exports;
}

}  // namespace
}  // namespace kiv::dragdrop

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  try {
    return kiv::dragdrop::register_module(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

}  // extern "C"
