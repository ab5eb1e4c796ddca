// The body of an outgoing request as the transport sees it: a stream of undeclared length.
#pragma once

#include <chrono>
#include <cstddef>
#include <system_error>
#include <utility>

#include "runtime/task.hpp"

namespace client {

class RequestBody {
  public:
    virtual ~RequestBody() = default;
    // Up to `cap` bytes into `dst`; 0 bytes without an error is the end of the body.
    virtual runtime::Task<std::pair<std::error_code, size_t>> read(char* dst, size_t cap) = 0;
    // The request declared no body at all: nothing will ever be read.
    virtual bool declaredEmpty() const = 0;
    // Whether body bytes (or its end) can be read without waiting, waiting up to `wait` for them.
    // Consumes nothing, so giving up after the wait costs no data; to a sender that waits to be asked
    // for the body it counts as the first read.
    virtual runtime::Task<bool> waitForData(std::chrono::milliseconds wait) = 0;
};

}  // namespace client
