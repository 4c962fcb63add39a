// Every test of this program runs inside a private network namespace with an interface of
// its own, entered before main() and before any thread exists: the calls the tests make can
// only ever reach each other.

#include <gtest/gtest.h>

#include "support/private_network.h"

namespace {

const bool kIsolated = duetline::test::enterPrivateNetwork();

TEST(NetworkIsolation, TestsRunInAPrivateNetwork) {
    EXPECT_TRUE(kIsolated) << "could not enter a private network namespace (run as root)";
}

}  // namespace
