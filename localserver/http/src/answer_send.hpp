#pragma once
// Writes one answer on a connected TCP socket: its head, then its body, either
// bytes in memory (sent with the head in one call) or a byte range of a file that
// is already open (sent by the kernel from the file; where it cannot, read in
// pieces of 64 KiB, so any file goes out with constant memory).
//
// One deadline covers the whole answer: a peer that takes no byte for `idle` ends
// it with `timed_out`, while a slow link that keeps moving may take as long as the
// body needs. A file that ends before the range does ends the answer with
// `bhttp::error::short_read`: the promised length can no longer be kept, and the
// caller closes the connection.
//
// The socket must belong to the strand the calling coroutine runs on.
#include "kovira/http/message.hpp"

#include <boost/beast/http/empty_body.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kovira::http {

using IdleTime = std::chrono::steady_clock::duration;

asio::awaitable<beast::error_code> send_bytes_answer(tcp::socket& socket, std::string_view head,
                                                     std::span<const char> body, IdleTime idle);

// `fd` stays open and owned by the caller; its file offset is not used or moved.
asio::awaitable<beast::error_code> send_file_answer(tcp::socket& socket, std::string_view head,
                                                    int fd, std::uint64_t offset,
                                                    std::uint64_t size, IdleTime idle);

// The head of a response as Beast writes it: status line, fields, blank line.
std::string head_text(bhttp::response<bhttp::empty_body>& msg);

}  // namespace kovira::http
