// The incremental parser of an upstream's HTTP/1.x response head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "http/header_set.hpp"
#include "http/line_scanner.hpp"
#include "http/version.hpp"

namespace http {

// The transport's limit on one head: 10 MiB, counted afresh for each interim answer's head.
inline constexpr size_t kMaxResponseHeadBytes = 10485760;

struct ResponseHead {
    int versionMajor = 1;
    int versionMinor = 1;
    int statusCode = 0;  // three digits, any value from 000 to 999
    std::string reason;  // as sent without surrounding blanks; may be empty
    // Canonical names, values trimmed of surrounding blanks, the values of one name in their order.
    HeaderSet headers;

    bool atLeast11() const { return http::atLeast11(versionMajor, versionMinor); }
};

struct ResponseComplete {
    size_t consumed;  // bytes of the head, its empty last line included; the body starts here
    ResponseHead head;
};
struct ResponseNeedMore {};
struct ResponseFailed {
    std::string description;  // e.g. malformed HTTP status code "abc"
};
using ResponseHeadResult = std::variant<ResponseComplete, ResponseNeedMore, ResponseFailed>;

// The progress of one head through repeated parseResponseHead calls. Each complete line is taken
// apart once and never looked at again, and the line scanner resumes its search where it stopped, so
// a head trickled in one byte at a time costs linear time in all.
class ResponseHeadState {
  public:
    explicit ResponseHeadState(size_t limit = kMaxResponseHeadBytes) : lines_(limit) {}

  private:
    friend ResponseHeadResult parseResponseHead(ResponseHeadState& state, std::string_view bytes);

    // False when the line makes the head fail, with the reason in failure_.
    bool takeLine(std::string_view line);
    bool fail(std::string description);
    void commitPendingField();

    LineScanner lines_;
    bool haveStatusLine_ = false;
    // The last field line is held back until the next line shows whether it continues it. It is
    // already in the set's text, where later calls find it again whatever became of the bytes; only a
    // value continued on further lines is put together apart.
    HeaderSet::PlacedField pending_;
    bool folded_ = false;
    std::string foldedValue_;
    std::string failure_;
    ResponseHead head_;
};

// `bytes` holds the head from its first byte: the same bytes as on the previous call on this state,
// with more appended. ResponseNeedMore asks for such a call; after ResponseComplete or ResponseFailed
// the state is spent, and the next head (after an interim answer, say) starts with a fresh one.
//
// status-line = HTTP-version SP 3DIGIT [ SP reason-phrase ]   (RFC 9112 section 4)
// Lines end in CRLF or a bare LF. Lenient where servers are sloppy: a missing reason, extra spaces
// before the code, and obsolete line folding, which RFC 9112 section 5.2 has a user agent replace by a
// space. Strict where a wrong guess could split or smuggle a message: no NUL, CR or other control
// character inside a value or the reason, no blank before a colon, names must be tokens. A head that
// has not ended within the state's limit fails as soon as that many bytes are there.
ResponseHeadResult parseResponseHead(ResponseHeadState& state, std::string_view bytes);

}  // namespace http
