// Internal to the development node's HTTP server: one byte stream type for both kinds of
// connection, so that the HTTP request loop is compiled once rather than once per stream type
// (the two instantiations made one translation unit take over a minute and 1.7 GB to compile).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

namespace corvane::devnode::internal {

// An asynchronous read and write stream over a connection, plain or TLS. Beast's HTTP
// operations use it as they would a socket; a read moves one buffer at a time, which a short
// read allows. A write gathers the small buffers at the front of its sequence (an answer's
// header is one buffer per field) into one, so that they leave in one write, over TLS one
// record, rather than one each.
class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::beast::error_code, size_t)>;

  virtual ~AnyStream() = default;
  virtual executor_type get_executor() = 0;
  // The deadline of the operations that follow; at it the connection is closed.
  virtual void expires_after(std::chrono::steady_clock::duration d) = 0;
  virtual void close() = 0;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          ReadSome(b, Handler(std::move(handler)));
        },
        token, first<boost::asio::mutable_buffer>(buffers));
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, boost::asio::const_buffer b) {
          WriteSome(b, Handler(std::move(handler)));
        },
        token, gather(buffers));
  }

 protected:
  virtual void ReadSome(boost::asio::mutable_buffer b, Handler h) = 0;
  virtual void WriteSome(boost::asio::const_buffer b, Handler h) = 0;

 private:
  static constexpr size_t kGather = 16 * 1024;

  // The first buffer alone when it is large or the only one; else the front of the sequence,
  // up to kGather bytes, copied into gathered_. A write may be short, so taking fewer bytes
  // than the sequence holds is allowed.
  template <typename Buffers>
  boost::asio::const_buffer gather(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return boost::asio::const_buffer();
    boost::asio::const_buffer head(*it);
    if (head.size() >= kGather / 4 || std::next(it) == end) return head;
    gathered_.clear();
    for (; it != end && gathered_.size() < kGather; ++it) {
      boost::asio::const_buffer b(*it);
      const size_t take = std::min(b.size(), kGather - gathered_.size());
      gathered_.append(static_cast<const char*>(b.data()), take);
    }
    return boost::asio::buffer(gathered_);
  }

  // Beast writes one piece at a time, so one gathered copy is in flight at most.
  std::string gathered_;

  // The first buffer that is not empty (or an empty one).
  template <typename Buffer, typename Buffers>
  static Buffer first(const Buffers& buffers) {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }
};

}  // namespace corvane::devnode::internal
