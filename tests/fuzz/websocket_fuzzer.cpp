// The game service's connection as the client meets it: the WebSocket upgrade answer and frames from a
// loopback peer, the compression tag and unpacking in front of the message decoder, the messages and
// the table cache they are applied to. The first byte picks:
//   0: the rest follows a sound upgrade answer as raw bytes: frames as the peer writes them;
//   1: the rest is one server message, packed as the second byte says (none, brotli, gzip) and sent in
//      one binary message, in two fragments when the third byte is odd. The packing must unpack to
//      exactly the message and be refused under a limit one byte smaller;
//   2: the rest is the whole upgrade answer.
// Inputs go past a megabyte (-max_len), as a service's messages may.
#include "check.h"
#include "loopback_peer.h"
#include "module_bindings/contexts.h"
#include "spacetimedb/compression.h"
#include "spacetimedb/messages.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

fuzz::LoopbackPeer& peer() {
    static fuzz::LoopbackPeer instance;
    return instance;
}

std::string header_value(const std::string& head, std::string_view name) {
    std::size_t at = head.find(name);
    if (at == std::string::npos) return {};
    at += name.size();
    return head.substr(at, head.find("\r\n", at) - at);
}

std::string upgrade_answer(const std::string& request) {
    const std::string key = header_value(request, "Sec-WebSocket-Key: ") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr);
    unsigned char accept[64];
    const int written = EVP_EncodeBlock(accept, digest, static_cast<int>(length));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(written)) +
           "\r\nSec-WebSocket-Protocol: " + std::string(spacetimedb::subprotocol) + "\r\n\r\n";
}

// One unmasked server frame.
void append_frame(std::string& out, std::uint8_t first, std::span<const std::uint8_t> payload) {
    out.push_back(static_cast<char>(first));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.push_back(126);
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    }
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

Bytes brotli(std::span<const std::uint8_t> in) {
    Bytes out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
    std::size_t size = out.size();
    fuzz::check(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size, out.data()),
                "brotli packs");
    out.resize(size);
    return out;
}

Bytes gzip(std::span<const std::uint8_t> in) {
    z_stream z{};
    fuzz::check(deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "gzip starts");
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    fuzz::check(deflate(&z, Z_FINISH) == Z_STREAM_END, "gzip packs");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The packed message; checks that unpacking gives it back, and only within the limit.
Bytes packed(std::uint8_t tag, std::span<const std::uint8_t> message) {
    Bytes frame{tag};
    const Bytes body = tag == 1 ? brotli(message) : tag == 2 ? gzip(message) : Bytes(message.begin(), message.end());
    frame.insert(frame.end(), body.begin(), body.end());
    Bytes storage;
    auto unpacked = spacetimedb::unpack_frame(frame, message.size(), storage);
    fuzz::check(unpacked && std::equal(unpacked->begin(), unpacked->end(), message.begin(), message.end()),
                "a packed message unpacks to itself");
    if (tag != 0 && !message.empty())
        fuzz::check(!spacetimedb::unpack_frame(frame, message.size() - 1, storage),
                    "a message larger than the limit is refused");
    return frame;
}

std::string built_frames(std::span<const std::uint8_t> rest) {
    if (rest.size() < 2) return {};
    const Bytes frame = packed(rest[0] % 3, rest.subspan(2));
    std::string out;
    if (rest[1] % 2 == 0 || frame.size() < 2) {
        append_frame(out, 0x82, frame);  // final, binary
    } else {
        const std::size_t half = frame.size() / 2;
        append_frame(out, 0x02, std::span(frame).first(half));      // binary, more to come
        append_frame(out, 0x80, std::span(frame).subspan(half));    // final continuation
    }
    return out;
}

void connect_and_process(std::string answer, bool upgrade_first) {
    peer().answer_with([answer = std::move(answer), upgrade_first](const std::string& head, const std::string&) {
        return upgrade_first ? upgrade_answer(head) + answer : answer;
    });
    spacetimedb::ConnectionSettings settings;
    settings.address = "ws://127.0.0.1:" + std::to_string(peer().port());
    settings.module_name = "quillmere-game";
    settings.connect_timeout = std::chrono::seconds(5);
    auto connection = module_bindings::build_db_connection(settings, {});
    if (!connection) {
        fuzz::check(!spacetimedb::to_string(connection.error()).empty(), "a refused connection says why");
        return;
    }
    // The peer ends its side after the answer, so the connection must end by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto step = module_bindings::advance_one_message(*connection);
        if (!step) {
            fuzz::check(!module_bindings::is_active(*connection), "a failed connection is no longer active");
            return;
        }
        if (*step) continue;
        if (!module_bindings::is_active(*connection)) break;
        fuzz::check(std::chrono::steady_clock::now() < deadline, "a connection the peer ended ends");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string raw(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 3) {
        case 0: connect_and_process(raw, true); break;
        case 1: connect_and_process(built_frames(rest), true); break;
        default: connect_and_process(raw, false); break;
    }
    return 0;
}
