// How a list is cut into groups for parallel work: the arithmetic alone, without Python.
#ifndef TEMBRIX_KERNELS_STAGE_GROUP_PLAN_H
#define TEMBRIX_KERNELS_STAGE_GROUP_PLAN_H

#include <cstddef>

namespace tembrix {

// `length` items in `groups` contiguous groups whose sizes differ by at most one, the larger
// groups first.
struct GroupPlan {
    std::size_t groups;  // min(wanted groups, length): no group is ever empty
    std::size_t base;    // items in each of the smaller groups
    std::size_t larger;  // how many groups (the first ones) hold base + 1 items

    std::size_t size(std::size_t group) const { return base + (group < larger ? 1 : 0); }
    std::size_t start(std::size_t group) const {
        return group < larger ? group * (base + 1) : larger * (base + 1) + (group - larger) * base;
    }
};

// The number of groups wanted for a multithreading level on `cpus` CPUs: the level times the
// CPU count in single precision, truncated; at least 1 (also for a NaN or negative level, and
// for a product beyond the 32-bit range).
int wanted_groups(float level, int cpus);

GroupPlan plan_groups(float level, int cpus, std::size_t length);

}  // namespace tembrix

#endif  // TEMBRIX_KERNELS_STAGE_GROUP_PLAN_H
