/*
 * Builds a new generator for each call, so threads share no generator state.
 */
#include "support/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kiv {

std::string uuid_v4() {
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

}  // namespace kiv
