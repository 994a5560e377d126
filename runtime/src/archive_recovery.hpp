// Recovery of recordings left behind by a crash, a kill or a forced exit: a raw copy "<id>.pcm16.tmp"
// (with the note of its format) is encoded like a normal archive and published as "<id>.ogg"; temporary
// files without audio are removed. Start-up lists the leftovers before the ready line and encodes them
// afterwards on the blocking-task pool; a leftover stays on disk until its recording is published, so a
// runtime that ends again meanwhile loses nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive.hpp"

namespace kiv::archive {

struct Leftover {
    std::string id;
    std::filesystem::path pcm_path;
    // The journal that names its folder (empty for the default folder); its line goes with the leftover.
    std::filesystem::path journal = {};
};

// The raw copies left in `dir`; Ogg temporaries and format notes without a raw copy are removed. A
// directory that does not exist holds none; one that cannot be read or written logs one line and holds
// none.
std::vector<Leftover> scan_leftovers(const std::filesystem::path& dir);

// The raw copies of the recordings that `journal` names outside `default_dir`, only those. A line whose
// raw copy is gone (published or deleted meanwhile) is dropped with what is left of its recording.
std::vector<Leftover> scan_journal(const std::filesystem::path& journal, const std::filesystem::path& default_dir);

// Publishes one leftover as "<id>.ogg" and removes its temporary files; one whose audio is empty, whose
// format is unknown or that cannot be read is removed. One log line for each. A leftover whose lock is
// held (a live recording of this or another process, or one that another process recovers) is skipped;
// its lock is held while it is encoded. Blocking.
void recover_leftover(const Leftover& leftover);

// The capture format that the identification header at the start of an Ogg Opus file records: its input
// sample rate and its channel count (1, or 2 for any capture of more channels). Nothing when the file
// does not start with one.
std::optional<RawFormat> read_ogg_format(const std::filesystem::path& ogg);

}  // namespace kiv::archive
