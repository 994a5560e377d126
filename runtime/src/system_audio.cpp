#include "system_audio.hpp"

namespace kiv::system_audio {

void warm_up() {}

}  // namespace kiv::system_audio
