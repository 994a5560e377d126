// Recognition diagnostics routes of the control API: the decode probe, the replay through recognition
// and the WebSocket connect probe, each defined with what it probes and taking the request alone.
#pragma once

#include "diagnostics/debug_probe.hpp"
#include "diagnostics/replay_asr.hpp"
#include "diagnostics/replay_probe.hpp"
