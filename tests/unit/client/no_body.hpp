// The body of a request that declares none, for tests that send bodiless requests.
#pragma once

#include "client/request_body.hpp"

namespace clienttest {

class NoBody : public client::RequestBody {
  public:
    runtime::Task<std::pair<std::error_code, size_t>> read(char*, size_t) override {
        co_return std::pair{std::error_code{}, size_t{0}};
    }
    bool declaredEmpty() const override { return true; }
    runtime::Task<bool> waitForData(std::chrono::milliseconds) override { co_return true; }
};

}  // namespace clienttest
