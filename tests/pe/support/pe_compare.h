// Field-by-field comparison of two engine models, for tests that check a
// model built one way against one built another (a model rebuilt after a
// configuration change against one built afresh).
#pragma once

#include <string>
#include <vector>

#include "pe/pe.h"

namespace pe_test {

// The differences between a and b, one text each naming the record and
// the field with both values ("package pkgA weight mem: value 4 / 6").
// Empty when they are equal: the handle's flags and orders, every cluster
// node with its capacities, the default weights, and every package in list
// order with its nodes, dependencies (with their node status), weights and
// setup data. Links between records are compared by what they name, never
// by address.
std::vector<std::string> model_differences(const pe_handle *a, const pe_handle *b);

} // namespace pe_test
