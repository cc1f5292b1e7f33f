// The group arithmetic of Stage.multithreading_group, for CPU counts this machine cannot have.
#include <cmath>
#include <vector>

#include "kernels/stage/group_plan.h"
#include "tests/native/check.h"

using tembrix::plan_groups;
using tembrix::wanted_groups;

namespace {

std::vector<std::size_t> sizes(float level, int cpus, std::size_t length) {
    const tembrix::GroupPlan plan = plan_groups(level, cpus, length);
    std::vector<std::size_t> result;
    std::size_t next = 0;
    for (std::size_t k = 0; k < plan.groups; ++k) {
        if (plan.start(k) != next) return {};  // groups must be contiguous
        result.push_back(plan.size(k));
        next += plan.size(k);
    }
    return next == length ? result : std::vector<std::size_t>{};
}

using Sizes = std::vector<std::size_t>;

}  // namespace

TEST(group_sizes_are_contiguous_larger_first) {
    CHECK(sizes(0.5f, 8, 10) == (Sizes{3, 3, 2, 2}));
    CHECK(sizes(1.0f, 4, 3) == (Sizes{1, 1, 1}));
    CHECK(sizes(0.0f, 4, 5) == (Sizes{5}));
    CHECK(sizes(1.0f, 4, 0).empty() && plan_groups(1.0f, 4, 0).groups == 0);
    CHECK(sizes(1.0f, 3, 7) == (Sizes{3, 2, 2}));
}

TEST(group_count_is_the_single_precision_product_truncated) {
    CHECK(wanted_groups(0.1f, 4) == 1);   // 0.4
    CHECK(wanted_groups(0.7f, 10) == 7);  // exactly 7.0f; a double product gives 6.99..
    CHECK(static_cast<int>(static_cast<double>(0.7f) * 10) == 6);
    CHECK(wanted_groups(0.5f, 8) == 4);
    CHECK(wanted_groups(2.5f, 2) == 5);
    CHECK(wanted_groups(-1.0f, 8) == 1);
    CHECK(wanted_groups(std::nanf(""), 8) == 1);
    CHECK(wanted_groups(INFINITY, 8) == 1);
    CHECK(wanted_groups(1e30f, 8) == 1);  // beyond the 32-bit range
    CHECK(wanted_groups(0.5f, 0) == 1);   // the affinity could not be read
}
