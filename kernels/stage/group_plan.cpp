#include "kernels/stage/group_plan.h"

#include <cmath>

namespace tembrix {

int wanted_groups(float level, int cpus) {
    if (!(level > 0.0f)) return 1;
    // The product is rounded to float before truncation: 0.7f * 10 is exactly 7.0f, where a
    // double product of the stored 0.7f would truncate to 6.
    const float product = static_cast<float>(cpus) * level;
    if (!(product >= 1.0f && product < 2147483648.0f)) return 1;
    return static_cast<int>(product);
}

GroupPlan plan_groups(float level, int cpus, std::size_t length) {
    const std::size_t wanted = static_cast<std::size_t>(wanted_groups(level, cpus));
    GroupPlan plan;
    plan.groups = wanted < length ? wanted : length;
    plan.base = length / wanted;
    plan.larger = length % wanted;
    return plan;
}

}  // namespace tembrix
