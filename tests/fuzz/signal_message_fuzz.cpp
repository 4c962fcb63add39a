// One WebSocket text message as either side of the signaling exchange receives it, from
// anyone who can reach the port. The reader must never throw or crash; what each role does
// with a message it accepts must hold; and anything it accepts must survive being written
// again by makeSignalMessage and read back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "signaling/signal_message.h"

namespace {

using duetline::SignalMessage;
using duetline::fuzz::require;

// Stands in for the offer the host prepared before it began listening: CR LF line ends and a
// non-ASCII byte sequence, both of which the writer must carry unchanged.
const std::string kHostOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=x:\xC3\xA9\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

// The host's handling of one message (the signaling server's reply rule): the offer for every
// "hello", the answer's text to the handler, nothing for anything else.
struct HostOutcome {
    std::optional<std::string> reply;
    std::optional<std::string> answer;
};

HostOutcome hostReceives(const SignalMessage& message) {
    HostOutcome outcome;
    if (message.type == "hello") {
        outcome.reply = duetline::makeSignalMessage("offer", kHostOffer);
    } else if (message.type == "answer") {
        outcome.answer = message.sdp.value_or(std::string());
    }
    return outcome;
}

// The joiner keeps the SDP of every "offer" and ignores everything else.
std::optional<std::string> joinerReceives(const SignalMessage& message) {
    if (message.type == "offer") {
        return message.sdp.value_or(std::string());
    }
    return std::nullopt;
}

// What the writer keeps of a text member: it leaves out an empty one.
std::optional<std::string> asWritten(const std::optional<std::string>& member) {
    return member && !member->empty() ? member : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(duetline::makeSignalMessage("hello") == R"({"type":"hello"})",
            "hello is written as 16 compact characters");
    require(duetline::makeSignalMessage("hello", std::nullopt, "t") ==
                R"({"resume":"t","type":"hello"})",
            "a resume token is written first");
    const std::optional<SignalMessage> offer =
        duetline::readSignalMessage(duetline::makeSignalMessage("offer", kHostOffer));
    require(offer && offer->type == "offer" && offer->sdp == kHostOffer,
            "the host's offer reads back unchanged");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<SignalMessage> message = duetline::readSignalMessage(text);
    if (!message) {
        return 0;
    }

    const HostOutcome host = hostReceives(*message);
    if (host.reply) {
        const std::optional<SignalMessage> sent = duetline::readSignalMessage(*host.reply);
        require(sent && sent->type == "offer" && sent->sdp == kHostOffer,
                "every hello gets the prepared offer");
    }
    require(host.answer.has_value() == (message->type == "answer"),
            "only an answer reaches the host's handler");
    const std::optional<std::string> kept = joinerReceives(*message);
    require(kept.has_value() == (message->type == "offer"), "only an offer reaches the joiner");
    // The writer leaves out an empty description; everything else must come back as it went.
    std::optional<std::string_view> sdp;
    if (message->sdp) {
        sdp = *message->sdp;
    }
    std::optional<std::string_view> resume;
    if (message->resume) {
        resume = *message->resume;
    }
    const std::string written = duetline::makeSignalMessage(message->type, sdp, resume);
    require(!written.empty(), "an accepted message can be written");
    const std::optional<SignalMessage> again = duetline::readSignalMessage(written);
    require(again.has_value(), "a written message reads back");
    require(again->type == message->type, "the type survives writing and reading");
    const std::optional<std::string> expectedSdp =
        message->sdp && !message->sdp->empty() ? message->sdp : std::nullopt;
    require(again->sdp == expectedSdp, "the sdp survives writing and reading");
    const std::optional<std::string> expectedResume =
        message->resume && !message->resume->empty() ? message->resume : std::nullopt;
    require(again->resume == expectedResume, "the resume token survives writing and reading");
    std::optional<std::string_view> sdpAgain;
    if (again->sdp) {
        sdpAgain = *again->sdp;
    }
    std::optional<std::string_view> resumeAgain;
    if (again->resume) {
        resumeAgain = *again->resume;
    }
    require(duetline::makeSignalMessage(again->type, sdpAgain, resumeAgain) == written,
            "writing is stable: the same message gives the same text");
    // Compact, with "resume", "sdp", "type" in that order: line ends and tabs only ever appear
    // escaped.
    require(written.find_first_of("\n\r\t") == std::string::npos, "written on one line");
    const std::string_view opening = expectedResume ? R"({"resume":")"
                                     : expectedSdp  ? R"({"sdp":")"
                                                    : R"({"type":")";
    require(written.starts_with(opening) && written.ends_with("\"}"), "members in byte order");

    // The whole-message writer carries this program's own members as well.
    const std::optional<SignalMessage> whole =
        duetline::readSignalMessage(duetline::writeSignalMessage(*message));
    require(
        whole && whole->type == message->type && whole->sdp == asWritten(message->sdp) &&
            whole->resume == asWritten(message->resume) &&
            whole->proof == asWritten(message->proof) && whole->code == asWritten(message->code) &&
            whole->confirm == asWritten(message->confirm) && whole->canResume == message->canResume,
        "every member survives the whole-message writer");
    return 0;
}
