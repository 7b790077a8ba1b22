// Builds a terminal configuration file from its readable text:
//   MAP id model      one terminal/model map entry ("*" as the id: every
//                     two-character task ID)
//   WMAP id model     the same for the window terminals' file (built with
//                     "window" as the third argument), which has its own map
//   MODEL name [name...]  starts a model, kept under each name given; its
//                     lines follow (the model text of the terminal layer)
//                     up to END. A further name written MAP=name or
//                     WMAP=name is kept in that file only.
// The file is a native DIRECT file with 8-character keys: the map under the
// all-blank key, each model under its name, written through the file layer.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/file_descriptor.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "terminals/terminal_model.h"

namespace {

std::string key8(const std::string& name) {
  std::string k = name.substr(0, 8);
  k.resize(8, ' ');
  return k;
}

std::vector<uint8_t> model_record(const std::string& name, const std::vector<uint8_t>& model) {
  std::vector<uint8_t> data(28, ' ');
  std::memcpy(data.data(), key8(name).data(), 8);
  // The offset of the level header counts from these two bytes; at 0 they
  // are also the header's two leading bytes, followed by the level marker.
  const uint8_t level[] = {0, 0, 0x01, 0x07};
  data.insert(data.end(), level, level + 4);
  data.push_back(static_cast<uint8_t>(model.size() >> 8));
  data.push_back(static_cast<uint8_t>(model.size()));
  data.insert(data.end(), model.begin(), model.end());
  return data;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "tconfig_build: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "window") == 0))
    return fail("usage: tconfig_build models.txt output [window]");
  const std::string map_word = argc == 4 ? "WMAP" : "MAP";
  std::ifstream in(argv[1]);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::vector<std::pair<std::string, std::string>> map;
  std::map<std::string, std::vector<uint8_t>> models;
  std::string line, current, text;
  std::vector<std::string> also;  // further names of the model being read
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!current.empty()) {
      if (first == "END") {
        std::vector<uint8_t> model;
        std::string error;
        if (!assemble_model_text(text, model, error)) return fail("model " + current + ": " + error);
        models[key8(current)] = model;
        for (const std::string& name : also) models[key8(name)] = model;
        current.clear();
      } else {
        text += line + "\n";
      }
      continue;
    }
    if (first.empty() || first[0] == '#') continue;
    if (first == "MAP" || first == "WMAP") {
      std::string id, model;
      words >> id >> model;
      if (model.empty()) return fail("line " + std::to_string(number) + ": " + first + " id model");
      if (first != map_word) continue;
      if (id == "*") {
        const char* firsts = "TUVWXYZABEHIJKM";
        const char* seconds = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (const char* a = firsts; *a; ++a)
          for (const char* b = seconds; *b; ++b) map.push_back({std::string{*a, *b}, key8(model)});
      } else if (id.size() == 2) {
        map.push_back({id, key8(model)});
      } else {
        return fail("line " + std::to_string(number) + ": a terminal ID has two characters");
      }
    } else if (first == "MODEL") {
      words >> current;
      if (current.empty() || current.size() > 8) return fail("line " + std::to_string(number) + ": MODEL name");
      also.clear();
      for (std::string name; words >> name;) {
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
          if (name.substr(0, eq) != map_word) continue;
          name.erase(0, eq + 1);
        }
        if (name.empty() || name.size() > 8) return fail("line " + std::to_string(number) + ": MODEL name");
        also.push_back(name);
      }
      text.clear();
    } else {
      return fail("line " + std::to_string(number) + ": MAP, WMAP or MODEL expected");
    }
  }
  if (!current.empty()) return fail("model " + current + " has no END");

  std::vector<std::pair<std::string, std::vector<uint8_t>>> records;
  std::vector<uint8_t> map_data;
  for (const auto& [id, model] : map) {
    if (!models.count(model)) return fail("map entry " + id + " names no model");
    map_data.insert(map_data.end(), id.begin(), id.end());
    map_data.insert(map_data.end(), model.begin(), model.end());
  }
  map_data.push_back(0);
  records.push_back({key8(""), map_data});
  for (const auto& [name, model] : models) records.push_back({name, model_record(name, model)});
  size_t length = 0;
  for (const auto& r : records) length = std::max(length, r.second.size());
  if (length > kMaxRecordLength) return fail("a record is too long");

  const std::string path = argv[2];
  unlink(path.c_str());
  FileDescriptor fdt{};
  clear_file_descriptor(fdt);
  std::strncpy(fdt.name, path.c_str(), sizeof fdt.name - 1);
  fdt.name_length = static_cast<uint8_t>(std::strlen(fdt.name));
  file_id_from_name(fdt.name, fdt.name_length, fdt.file_id);
  fdt.file_type = kTypeSortDirect;
  fdt.key_length = 8;
  fdt.record_length = static_cast<uint32_t>(length);
  fdt.record_capacity = static_cast<uint32_t>(records.size() + 8);
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &fdt;
  g_cur_channel.key_length = 8;
  g_cur_channel.record_length = fdt.record_length;
  g_io_status = 0;
  if (native_create(false) != 1) return fail("cannot create " + path);
  for (size_t i = 0; i < records.size(); ++i) {
    std::vector<uint8_t> bytes = records[i].second;
    bytes.resize(length, 0);
    if (index_insert_key(reinterpret_cast<const uint8_t*>(records[i].first.data()), 8, static_cast<uint32_t>(i)) != 1)
      return fail("cannot index " + records[i].first);
    const off_t at = static_cast<off_t>(keyed_record_offset(fdt, i));
    if (pwrite(fdt.fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()))
      return fail("cannot write " + path);
  }
  fdt.records_in_use = static_cast<uint32_t>(records.size());
  fdt.records_allocated = records.size();
  if (write_index_header() != 1) return fail("cannot write the index of " + path);
  close_os_file(fdt);
  return 0;
}
