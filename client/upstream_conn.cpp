/*
 * Routes each operation on a connection to the TLS channel when `tls` is set, and to the plain
 * socket otherwise. Reads either fill the caller's span or append to `in`, in most cases through a
 * block borrowed from ReceiveBuffer.
 */
#include "client/upstream_conn.hpp"

namespace client {

runtime::Task<runtime::IoResult> UpstreamConn::readSome(std::span<char> into) {
    if (tls) co_return co_await tls->read(into);
    co_return co_await plain.receive(into);
}

runtime::Task<runtime::IoResult> UpstreamConn::writeAll(std::string_view bytes) {
    if (tls) co_return co_await tls->write(bytes);
    // iovec has no const form, hence the cast.
    const iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    co_return co_await plain.send({&part, 1});
}

runtime::Task<runtime::IoResult> UpstreamConn::receiveMore() {
    if (!tls) {
        runtime::Received got = co_await plain.receive();
        // Appended before the error is passed on, so bytes that arrive along with one are kept.
        in.append(got.buffer.view());
        co_return runtime::IoResult{got.buffer.size(), got.ec};
    }
    char* block = runtime::ReceiveBuffer::takeBlock();
    const runtime::IoResult got = co_await tls->read({block, runtime::ReceiveBuffer::capacity});
    in.append(block, got.bytes);
    // Only after the copy into `in`: once given back, the block may be handed out again.
    runtime::ReceiveBuffer::giveBlock(block);
    co_return got;
}

runtime::IoResult UpstreamConn::readReady(std::span<char> into) {
    if (tls) return {0, std::make_error_code(std::errc::operation_would_block)};
    return plain.receiveReady(into);
}

runtime::IoResult UpstreamConn::receiveReady() {
    if (tls) return {0, std::make_error_code(std::errc::operation_would_block)};
    char* block = runtime::ReceiveBuffer::takeBlock();
    const runtime::IoResult got = plain.receiveReady({block, runtime::ReceiveBuffer::capacity});
    in.append(block, got.bytes);
    runtime::ReceiveBuffer::giveBlock(block);
    return got;
}

void UpstreamConn::close() noexcept {
    if (tls) {
        tls->close();
    } else {
        plain.close();
    }
}

std::string UpstreamConn::endpoints() {
    SocketAddress local;
    // getsockname reads this as the room available, then overwrites it with the address's real
    // length.
    local.length = sizeof local.storage;
    std::string text;
    if (socket().isOpen() &&
        ::getsockname(socket().fd(), reinterpret_cast<sockaddr*>(&local.storage), &local.length) == 0) {
        text = addressText(local);
    }
    return text + "->" + addressText(peer);
}

}  // namespace client
