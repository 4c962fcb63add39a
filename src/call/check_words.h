#pragma once
// The three words both windows show once a call is connected, for the two people to read to each
// other: someone in the middle presents its own certificates, so each side sees other words.

#include <array>
#include <string>
#include <string_view>

namespace duetline {

// Three short words, space-separated ("amber lantern otter"), that both sides of a call derive
// from the two DTLS certificates' SHA-256 fingerprints ("AB:CD:..", as in a=fingerprint); the
// same on either side, since each passes the host's first. Empty when a fingerprint is empty
// or the derivation fails. Takes tens of milliseconds by design: call it off the user-interface
// thread.
std::string checkWords(std::string_view hostFingerprint, std::string_view joinerFingerprint);

// The words a byte of the derivation picks from; exposed for the tests.
const std::array<std::string_view, 256>& checkWordList();

}  // namespace duetline
