#include "input_pool.hpp"

#include "input_pool_impl.hpp"
#include "prepared_input.hpp"

namespace kiv {

template class BasicInputPool<prepared_input::PreparedInput>;
template class BasicInputLease<prepared_input::PreparedInput>;

}  // namespace kiv
