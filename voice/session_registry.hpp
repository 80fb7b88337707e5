#pragma once
// The voice sessions with members on this process: the shared media session registry, logging
// as the voice service's.

#include <memory>

#include "common/media_session.hpp"

namespace vostrel_voice {

using vostrel_common::ByteBudget;
using SessionState = vostrel_common::MediaSession;

class VoiceSessionRegistry : public vostrel_common::MediaSessionRegistry {
 public:
  VoiceSessionRegistry() : MediaSessionRegistry("voice", "vostrel_voice::session_registry") {}
};

}  // namespace vostrel_voice
