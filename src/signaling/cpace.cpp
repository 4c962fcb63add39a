/*
 * Builds the byte strings that CPace hashes and does its group arithmetic through libsodium.
 * calculateGenerator() turns the password into a generator, publicShare() multiplies it by a
 * scalar from sampleScalar(), sharedSecret() applies the same scalar to the peer's share, and
 * intermediateKey() hashes the outcome with the transcript. The functions share no state, so the
 * caller passes values along, keeps the scalar and clears the secrets it gets back.
 */
#include "signaling/cpace.h"

#include <sodium.h>

#include <string>

namespace duetline::cpace {

namespace {

void append(Bytes& out, ByteView data) {
    out.insert(out.end(), data.begin(), data.end());
}

size_t leb128Bytes(size_t length) {
    size_t bytes = 1;
    while (length >= 0x80) {
        length >>= 7;
        ++bytes;
    }
    return bytes;
}

size_t lvBytes(ByteView data) {
    return leb128Bytes(data.size()) + data.size();
}

// Writes seven bits of the length at a time, lowest first, with the top bit set while more follow:
// 300 becomes ac 02. The loop tests at its end so that empty data still writes one zero length
// byte. leb128Bytes() must agree, as buffers are reserved by it.
void appendLv(Bytes& out, ByteView data) {
    size_t length = data.size();
    do {
        unsigned char byte = static_cast<unsigned char>(length & 0x7f);
        length >>= 7;
        if (length != 0) {
            byte |= 0x80;
        }
        out.push_back(byte);
    } while (length != 0);
    append(out, data);
}

void wipe(Bytes& bytes) {
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

Bytes prependLen(ByteView data) {
    Bytes out;
    out.reserve(lvBytes(data));
    appendLv(out, data);
    return out;
}

Bytes lvCat(std::initializer_list<ByteView> parts) {
    // Sized up front: the parts may be secret (the password, K), and a reallocation would leave
    // a copy of them in freed memory.
    size_t total = 0;
    for (const ByteView part : parts) {
        total += lvBytes(part);
    }
    Bytes out;
    out.reserve(total);
    for (const ByteView part : parts) {
        appendLv(out, part);
    }
    return out;
}

Bytes generatorString(ByteView prs, ByteView ci, ByteView sid) {
    const ByteView dsi = asBytes(kDsi);
    // The leading 1 is the length byte of zpad itself. A six-digit code gives 1 + 7 + 18 = 26, so
    // 102 zeros follow, and DSI, password and padding fill exactly 128 bytes; ci and sid start in
    // the next block.
    const size_t used = 1 + lvBytes(prs) + lvBytes(dsi);
    const Bytes zpad(used < kHashBlockBytes ? kHashBlockBytes - used : 0, 0);
    return lvCat({dsi, prs, zpad, ci, sid});
}

Element calculateGenerator(ByteView prs, ByteView ci, ByteView sid) {
    Bytes genStr = generatorString(prs, ci, sid);
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(hash, genStr.data(), genStr.size());
    Element g{};
    crypto_core_ristretto255_from_hash(g.data(), hash);
    sodium_memzero(hash, sizeof hash);
    wipe(genStr);
    return g;
}

std::optional<Scalar> sampleScalar() {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    Scalar y{};
    crypto_core_ristretto255_scalar_random(y.data());
    return y;
}

std::optional<Element> publicShare(const Scalar& y, const Element& g) {
    Element share{};
    if (crypto_scalarmult_ristretto255(share.data(), y.data(), g.data()) != 0) {
        return std::nullopt;
    }
    return share;
}

std::optional<Element> sharedSecret(const Scalar& y, const Element& peerShare) {
    // libsodium fails both for an encoding that does not decode (non-canonical, off the group)
    // and for an identity result, which are exactly the draft's abort cases.
    Element k{};
    if (crypto_scalarmult_ristretto255(k.data(), y.data(), peerShare.data()) != 0) {
        sodium_memzero(k.data(), k.size());
        return std::nullopt;
    }
    return k;
}

Bytes transcriptIr(ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
    // The same bytes as lv_cat(Ya, ADa, Yb, ADb): lv_cat is plain concatenation of its fields.
    return lvCat({ya, ada, yb, adb});
}

Isk intermediateKey(ByteView sid, const Element& k, ByteView ya, ByteView ada, ByteView yb,
                    ByteView adb) {
    std::string dsiIsk(kDsi);
    dsiIsk += "_ISK";
    const ByteView dsi = asBytes(dsiIsk);
    Bytes input;
    // Must add up the same seven fields as the loop below, so that no reallocation leaves a copy
    // of K behind and wipe() clears the one in this buffer.
    input.reserve(lvBytes(dsi) + lvBytes(sid) + lvBytes(k) + lvBytes(ya) + lvBytes(ada) +
                  lvBytes(yb) + lvBytes(adb));
    for (const ByteView part : {dsi, sid, ByteView(k), ya, ada, yb, adb}) {
        appendLv(input, part);
    }
    Isk isk{};
    crypto_hash_sha512(isk.data(), input.data(), input.size());
    wipe(input);
    return isk;
}

}  // namespace duetline::cpace
