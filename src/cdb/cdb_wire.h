// Padding shared by the two flat formats of the database: the transaction
// descriptor and the database image. Fields go through utils/core/hm_be.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cdb_wire {

inline size_t pad4(size_t n)
{
    return (n + 3) & ~size_t{3};
}

} // namespace cdb_wire
