/*
 * Checks the text an ErrorChain prints and the order of its messages. Each context() call puts a
 * new message in front, so the error it began with ends up as the last cause.
 */
#include "common/error_chain.hpp"

#include <gtest/gtest.h>

using vostrel_common::ErrorChain;

TEST(ErrorChain, ReportWithoutCauses) {
  EXPECT_EQ(ErrorChain("database unreachable").report(), "Error: database unreachable\n");
}

// A single cause is printed without a number.
TEST(ErrorChain, ReportWithOneCauseIndentsByFour) {
  auto chain = ErrorChain("Permission denied (os error 13)").context("read TLS private key");
  EXPECT_EQ(chain.report(),
            "Error: read TLS private key\n\nCaused by:\n    Permission denied (os error 13)\n");
}

TEST(ErrorChain, ReportWithSeveralCausesNumbersThemAndIndentsContinuations) {
  auto chain = ErrorChain("connection refused\nsecond line")
                   .context("rabbitmq connection")
                   .context("events producer")
                   .context("build subscribe service");
  EXPECT_EQ(chain.message(), "build subscribe service");
  // The outermost message is not counted among the causes: four messages give three.
  EXPECT_EQ(chain.causes().size(), 3u);
  // The second line of a cause is indented by seven spaces, four plus the width of "2: ", to line
  // up with its first.
  EXPECT_EQ(chain.report(),
            "Error: build subscribe service\n\nCaused by:\n"
            "    0: events producer\n"
            "    1: rabbitmq connection\n"
            "    2: connection refused\n"
            "       second line\n");
}

TEST(ErrorChain, WithContextLeavesSuccessAlone) {
  vostrel_common::Result<int> ok = 7;
  EXPECT_EQ(*vostrel_common::with_context(ok, "label"), 7);
  vostrel_common::Result<int> bad = vostrel_common::fail("inner");
  auto wrapped = vostrel_common::with_context(bad, "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().messages(), (std::vector<std::string>{"outer", "inner"}));
}
