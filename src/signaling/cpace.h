#pragma once
// CPace, the password-authenticated key exchange of draft-irtf-cfrg-cpace, in its
// CPace-ristretto255-SHA512 suite, composed from libsodium. The call code keys it; see
// call_code.h. Scalars are parameters so the draft's published vectors can be replayed.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace duetline::cpace {

inline constexpr size_t kElementBytes = 32;
inline constexpr size_t kScalarBytes = 32;
inline constexpr size_t kIskBytes = 64;
// SHA-512's input block; the generator string pads the password out to one block.
inline constexpr size_t kHashBlockBytes = 128;
inline constexpr std::string_view kDsi = "CPaceRistretto255";

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;
using Element = std::array<unsigned char, kElementBytes>;  // an encoded ristretto255 element
using Scalar = std::array<unsigned char, kScalarBytes>;    // little endian, below the order
using Isk = std::array<unsigned char, kIskBytes>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The data after its length as LEB128.
Bytes prependLen(ByteView data);
// Each part with its length before it, so no two different lists give the same bytes.
Bytes lvCat(std::initializer_list<ByteView> parts);
// lv_cat(DSI, PRS, zero padding to one hash block, CI, sid).
Bytes generatorString(ByteView prs, ByteView ci, ByteView sid);
// The password's generator: SHA-512 of the generator string, mapped into the group. Secret, as
// the password can be tested against it offline.
Element calculateGenerator(ByteView prs, ByteView ci, ByteView sid);

// A fresh scalar in [1, order); empty when libsodium cannot start.
std::optional<Scalar> sampleScalar();
// Y = y * g; empty when g is no valid element or the product is the identity.
std::optional<Element> publicShare(const Scalar& y, const Element& g);
// K = y * peerShare; empty, which means abort, when the peer's share does not decode or K is
// the identity.
std::optional<Element> sharedSecret(const Scalar& y, const Element& peerShare);

// The initiator-responder transcript, lv_cat(Ya, ADa) || lv_cat(Yb, ADb).
Bytes transcriptIr(ByteView ya, ByteView ada, ByteView yb, ByteView adb);
// ISK = SHA-512(lv_cat(DSI || "_ISK", sid, K) || transcriptIr(Ya, ADa, Yb, ADb)).
Isk intermediateKey(ByteView sid, const Element& k, ByteView ya, ByteView ada, ByteView yb,
                    ByteView adb);

}  // namespace duetline::cpace
