// The program-area side of editing: which area an edit grows, and the name
// areas and tables behind the text, read out of an image into plain lists
// and written back in their fixed layout (each table 4-byte aligned), so an
// edit can move the text and then lay the areas out again behind it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ProgramNameAreas {
  std::vector<std::string> variables;
  std::vector<uint16_t> bindings;  // variable number of each name
  bool has_labels = false;
  std::vector<std::string> labels;
  std::vector<std::array<uint8_t, 4>> label_reserved;
  std::vector<uint32_t> label_lines;    // 0: not defined
  std::vector<uint32_t> label_offsets;  // of the defining line from the text
  bool has_functions = false;
  std::vector<std::string> functions;
  std::vector<std::array<uint8_t, 2>> function_reserved;
  std::vector<uint16_t> function_lines;  // line of the DEF, 0: not defined
  bool has_formats = false;
  std::vector<std::string> formats;  // format names ("#", "%") and data names (".")
  std::vector<uint8_t> format_table; // one byte per format name
};

// The handle of the area an edit of the current program grows: the current
// program while a CALLed program is edited at the console, else the main
// program area.
uint32_t edited_program_handle();
// grow_program_area on that area (1 room there or made, 0 it cannot grow).
int grow_edited_program_area(uint32_t n);

// Reads the areas of an image (an image without a variable area reads as
// empty). False when the recorded areas do not fit inside the used size.
bool read_name_areas(const uint8_t* image, ProgramNameAreas* areas);
// Bytes the areas take when laid out from the offset `start`.
uint32_t name_areas_size(const ProgramNameAreas& areas, uint32_t start);
// Lays the areas out from `start` (the byte after the text's end marker),
// sets their header fields and the used size. The caller has made the room.
void write_name_areas(uint8_t* image, const ProgramNameAreas& areas, uint32_t start);

// The areas in the layout a program file carries them and a program image
// string (PFP(, PFL() holds them: the variable names, then the label
// (0xFF 0xFF), function (0xFF 0xFE) and format (0xFF 0xFD) sections in
// that order, each led by its 16-bit size. Reading gives false unless the
// bytes are exactly such areas; bindings and lines read as 0.
bool read_file_name_areas(const uint8_t* bytes, uint32_t length, ProgramNameAreas* areas);
std::vector<uint8_t> file_name_areas_bytes(const ProgramNameAreas& areas);

// Number of format names (not data names) among the format-area entries.
uint32_t format_name_count(const ProgramNameAreas& areas);
inline bool is_data_name(const std::string& name) { return !name.empty() && name[0] == '.'; }
