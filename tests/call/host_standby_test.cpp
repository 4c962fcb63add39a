// The host's standby takes one answer, and only the one its own joiner signed for this very
// offer: an attacker replaying what it saw on the cable (the proof of an earlier attempt, the
// joiner's proof on an answer of its own, the same answer twice) gets nothing applied. And the
// resume token, which only routes, is read from the answer and compared in full.

#include "call/host_standby.h"

#include <gtest/gtest.h>

#include <string>

#include "call/fake_link.h"
#include "call/resume_proof.h"
#include "call/resume_token.h"
#include "peer/dtls_certificate.h"

namespace duetline {
namespace {

const std::string kOffer = "v=0\r\na=ice-ufrag:standby1\r\n";
const std::string kEarlierOffer = "v=0\r\na=ice-ufrag:standby0\r\n";
const std::string kAnswer = "v=0\r\na=ice-ufrag:joiner\r\na=ice-pwd:t0ken\r\n";
const std::string kStrangersAnswer = "v=0\r\na=ice-ufrag:stranger\r\n";

TEST(HostStandbyTest, TakesOnlyItsJoinersSignedAnswerAndOnlyOnce) {
    const std::string joiner = processDtlsCertificate().pem;
    ASSERT_FALSE(joiner.empty());
    const std::string proof = makeResumeProof(kOffer, kAnswer);
    const std::string earlierProof = makeResumeProof(kEarlierOffer, kAnswer);
    ASSERT_FALSE(proof.empty());

    struct Attempt {
        std::string answer;
        std::string proof;
    };
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;
        bool linkTakes;
        int applied;  // answers the link saw
        bool taken;   // the standby holds an answer afterwards
    };
    const std::vector<Case> cases{
        {"the joiner's signed answer", {{kAnswer, proof}}, true, 1, true},
        {"the same answer replayed", {{kAnswer, proof}, {kAnswer, proof}}, true, 1, true},
        {"the proof of an earlier standby's offer", {{kAnswer, earlierProof}}, true, 0, false},
        {"the joiner's proof on a stranger's answer", {{kStrangersAnswer, proof}}, true, 0, false},
        {"no proof", {{kAnswer, ""}}, true, 0, false},
        {"a stranger first, then the joiner",
         {{kStrangersAnswer, proof}, {kAnswer, proof}},
         true,
         1,
         true},
        {"a link that refuses it", {{kAnswer, proof}}, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeLink link;
        link.takesAnswers = c.linkTakes;
        HostStandby standby;
        EXPECT_EQ(standby.offerText(), "");
        standby.offer(&link, kOffer, joiner);
        EXPECT_EQ(standby.offerText(), kOffer);
        bool anyTaken = false;
        for (const Attempt& a : c.attempts) {
            anyTaken = standby.applyAnswer(a.answer, a.proof) || anyTaken;
        }
        EXPECT_EQ(anyTaken, c.taken);
        EXPECT_EQ(link.appliedAnswers.load(), c.applied);
        EXPECT_EQ(standby.answer(), c.taken ? kAnswer : "");
        // Once answered it is offered to nobody else.
        EXPECT_EQ(standby.offerText(), c.taken ? "" : kOffer);
        standby.withdraw();
        EXPECT_FALSE(standby.applyAnswer(kAnswer, proof)) << "after withdraw";
        EXPECT_EQ(standby.offerText(), "");
    }
}

TEST(ResumeTokenTest, ReadFromTheAnswerAndComparedInFull) {
    EXPECT_EQ(ResumeToken::fromSdp(kAnswer), "t0ken");
    EXPECT_EQ(ResumeToken::fromSdp("v=0\r\na=ice-pwd:last"), "last");
    EXPECT_EQ(ResumeToken::fromSdp("v=0\r\n"), "");
    ResumeToken token;
    EXPECT_FALSE(token.matches("")) << "none stored yet";
    token.set("t0ken");
    struct Case {
        const char* offered;
        bool matches;
    };
    for (const Case c : {Case{"t0ken", true}, Case{"t0ke", false}, Case{"t0kenx", false},
                         Case{"T0ken", false}, Case{"", false}}) {
        EXPECT_EQ(token.matches(c.offered), c.matches) << c.offered;
    }
}

}  // namespace
}  // namespace duetline
