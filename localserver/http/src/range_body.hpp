#pragma once
// A response body that sends one byte range of an open file in reads of 64 KiB,
// so that any file is served with constant memory.
#include "kovira/http/message.hpp"

#include <boost/beast/http/message.hpp>

#include <array>
#include <memory>

namespace kovira::http {

struct FileRangeBody {
  using value_type = FileRange;

  static std::uint64_t size(const value_type& v) { return v.size; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, value_type& v) : body_(v) {}

    void init(beast::error_code& ec) {
      left_ = body_.size;
      if (left_ > 0)
        body_.file.seek(body_.offset, ec);
      else
        ec = {};
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      if (left_ == 0) {
        ec = {};
        return boost::none;
      }
      if (!buf_) buf_ = std::make_unique<std::array<char, kChunk>>();
      const std::size_t want = left_ < kChunk ? static_cast<std::size_t>(left_) : kChunk;
      const std::size_t got = body_.file.read(buf_->data(), want, ec);
      if (ec) return boost::none;
      if (got == 0) {
        // The file shrank under us: the promised length can no longer be kept.
        ec = bhttp::error::short_read;
        return boost::none;
      }
      left_ -= got;
      return {{const_buffers_type(buf_->data(), got), left_ > 0}};
    }

   private:
    static constexpr std::size_t kChunk = 64 * 1024;
    value_type& body_;
    std::uint64_t left_ = 0;
    std::unique_ptr<std::array<char, kChunk>> buf_;
  };
};

}  // namespace kovira::http
