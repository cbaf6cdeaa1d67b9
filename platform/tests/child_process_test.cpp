#include "taviscor/platform/child_process.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace taviscor::platform {
namespace {

// Collects a child's events (delivered on its reader thread).
struct Collector {
  std::mutex mutex;
  std::vector<ChildEvent> events;
  ChildEventHandler handler() {
    return [this](const ChildEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  std::vector<std::string> lines(ChildEvent::Kind kind) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e.line);
    }
    return out;
  }
};

TEST(ChildProcess, LineOutputAndExitCode) {
  Collector c;
  auto child = spawn_child({"/bin/sh", {"-c", "echo one; printf 'two\\r\\nthree'; echo err >&2; exit 3"}, {}, {}},
                           c.handler());
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(c.lines(ChildEvent::Kind::stdout_line), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(c.lines(ChildEvent::Kind::stderr_line), std::vector<std::string>{"err"});
  std::lock_guard lock(c.mutex);
  EXPECT_EQ(c.events.back().kind, ChildEvent::Kind::terminated);
  EXPECT_EQ(c.events.back().exit_code, 3);
}

TEST(ChildProcess, ExactlyTheGivenEnvironmentAndFolder) {
  Collector c;
  auto child = spawn_child({"/usr/bin/env", {}, {"ONLY=this", "B=two words"}, std::filesystem::path("/")}, c.handler());
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(c.lines(ChildEvent::Kind::stdout_line), (std::vector<std::string>{"ONLY=this", "B=two words"}));
}

TEST(ChildProcess, KillEndsAChildAndFailsOnceEnded) {
  Collector c;
  auto child = spawn_child({"/bin/sleep", {"1000"}, {}, {}}, c.handler());
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait(), 128 + 9);
  EXPECT_FALSE(child->kill().has_value());
  std::lock_guard lock(c.mutex);
  EXPECT_EQ(c.events.back().signal, 9);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto child = spawn_child({"/nonexistent/program", {}, {}, {}}, nullptr);
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().message.find("cannot start"), std::string::npos);
}

}  // namespace
}  // namespace taviscor::platform
