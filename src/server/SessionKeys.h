#pragma once

// The secrets ravixd hands to clients: session keys and ping tokens, 32 bits each on the wire.
// They come from the system's generator, so that no number of them seen predicts the next; a
// session key is kept only as a digest, since the service never needs it back, only to compare.

#include <cstdint>

namespace ravix {

// A non-zero random word; throws std::runtime_error when the generator has nothing to give.
std::uint32_t RandomSecretWord();

// The form a user's session key is kept in, in memory and in the store.
std::uint32_t KeptSessionKey(std::uint32_t userID, std::uint32_t key);

} // namespace ravix
