// What the dictation sessions use of the recognition client: the audio bridge, the start of recognition
// for a session, the handle of a running session and its outcome.
#pragma once

#include "online_asr/bridge.hpp"
#include "online_asr/engine.hpp"
#include "online_asr/events.hpp"
#include "online_asr/types.hpp"
