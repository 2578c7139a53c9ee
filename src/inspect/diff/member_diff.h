// How the members of two images differ: added, removed, content, attributes and order.
#ifndef ADDONSMITH_MEMBER_DIFF_H
#define ADDONSMITH_MEMBER_DIFF_H

#include <vector>

#include "inspect/diff/image_diff.h"
#include "inspect/diff/image_digest.h"

// Adds the member findings kind by kind, and counts in `summary` the members that differ.
// When every member both images hold has its mtime moved by one and the same amount, as in
// two releases rebuilt from their commits' times, that is one mtime shift finding instead
// of one mtime finding a member.
void diff_members(const std::vector<member_digest> &old_members, const std::vector<member_digest> &new_members,
                  std::vector<diff_finding> &findings, diff_summary &summary);

#endif
