#pragma once
// The bodies of the fuzz targets. Each takes one input, aborts on a broken
// invariant, and returns 0. The fuzzer programs call one each; the test suites
// replay the kept corpus through them.
#include <cstddef>
#include <cstdint>

int kovira_fuzz_json(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_media_name(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_id3(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_query(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_relay(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_mp3(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_mp4(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_unzip(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_page_request(const std::uint8_t* data, std::size_t size);
int kovira_fuzz_http_server(const std::uint8_t* data, std::size_t size);
// Stops the server's threads, so that a replay ends before the process's statics
// (loggers among them) are destroyed under them.
void kovira_fuzz_http_server_stop();
