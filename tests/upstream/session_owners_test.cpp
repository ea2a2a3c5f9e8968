// Every upstream test runs with the session owners and hooks the program
// registers at start-up.
#include <gtest/gtest.h>

#include "upstream/bodies/queue.h"
#include "upstream/headers/header_fetch.h"

namespace {

class SessionOwners : public ::testing::Environment {
 public:
  void SetUp() override {
    RegisterHeaderRuns();
    RegisterBodyRuns();
  }
};

[[maybe_unused]] const ::testing::Environment* const kOwners =
    ::testing::AddGlobalTestEnvironment(new SessionOwners);

}  // namespace
