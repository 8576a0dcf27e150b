#pragma once
// A generated library of songs with their media, the same rows in every benchmark
// that stores or lists a library.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kovira/records/song_stored.hpp"

namespace kovira::bench {

// `count` songs, twelve to an artist, every fourth with an album and a year, each
// with one mp3 and its cdg sidecar. Every `non_ascii_every`-th song (none for 0) has
// letters beyond ASCII in its artist and title, of two bytes and of three.
inline std::vector<SongStored> make_song_library(std::size_t count,
                                                 std::size_t non_ascii_every = 0) {
  std::vector<SongStored> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    SongStored s;
    const bool non_ascii = non_ascii_every != 0 && i % non_ascii_every == 0;
    s.artist_name = (non_ascii ? "Beyoncé & Motörhead " : "Artist ") + std::to_string(i / 12);
    s.title = (non_ascii ? "Déjà vu 東京 " : "Title of song ") + n;
    s.title_norm = (non_ascii ? "déjà vu 東京 " : "title of song ") + n;
    s.album = i % 4 == 0 ? "Album " + std::to_string(i / 40) : "";
    s.year = i % 4 == 0 ? "1999" : "";
    SongMedia m;
    m.path = "/home/host/Karaoke/Disc " + std::to_string(i / 20) + "/" + s.artist_name + " - " +
             s.title + ".mp3";
    m.filename = s.artist_name + " - " + s.title + ".mp3";
    m.hash = std::string(64 - n.size(), 'a') + n;
    m.replay_gain = "-6.20 dB";
    m.replay_peak = "0.988";
    m.duration = static_cast<std::uint32_t>(120 + i % 240);
    m.media_type = media::Mp3{};
    m.sidecar_path = m.path.substr(0, m.path.size() - 4) + ".cdg";
    m.sidecar_filename = m.filename.substr(0, m.filename.size() - 4) + ".cdg";
    m.sidecar_media_type = media::Cdg{};
    s.media = std::move(m);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kovira::bench
