// System output mute and restore.
#pragma once

namespace kiv::system_audio {

// Touches the output device once at start so the first mute does not pay for it.
void warm_up();

}  // namespace kiv::system_audio
