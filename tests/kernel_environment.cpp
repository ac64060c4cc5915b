// Linked into the suites that run once per kernel (ctest sets Z80DB_KERNEL): a
// run for a kernel that this processor lacks stops before its first test with
// the status that ctest counts as skipped, and every run says which kernel its
// listings are formatted with.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "kernels.hpp"

namespace {

// The status that the ctest entries take as "skipped".
constexpr int skipped = 77;

class kernel_environment final : public ::testing::Environment {
  public:
    void SetUp() override {
        const z80db::detail::kernel* chosen = z80db::detail::chosen_kernel();
        if (chosen == nullptr) {
            std::printf("skipped: %s\n", z80db::detail::kernel_choice_problem().c_str());
            std::fflush(stdout);
            std::exit(skipped);
        }
        std::printf("kernel: %s\n", chosen->name);
        ::testing::Test::RecordProperty("kernel", chosen->name);
    }
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new kernel_environment);

}  // namespace
