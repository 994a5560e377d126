// Recovery of recordings left behind by a crash, a kill or a forced exit: a raw copy "<id>.pcm16.tmp"
// (with the note of its format) is encoded like a normal archive and published as "<id>.ogg"; temporary
// files without audio are removed. Start-up lists the leftovers before the ready line and encodes them
// afterwards on the blocking-task pool; a leftover stays on disk until its recording is published, so a
// runtime that ends again meanwhile loses nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kiv::archive {

struct Leftover {
    std::string id;
    std::filesystem::path pcm_path;
};

// The raw copies left in `dir`; Ogg temporaries and format notes without a raw copy are removed. A
// directory that does not exist holds none; one that cannot be read or written logs one line and holds
// none.
std::vector<Leftover> scan_leftovers(const std::filesystem::path& dir);

// Publishes one leftover as "<id>.ogg" and removes its temporary files; one whose audio is empty, whose
// format is unknown or that cannot be read is removed. One log line for each. Blocking.
void recover_leftover(const Leftover& leftover);

}  // namespace kiv::archive
