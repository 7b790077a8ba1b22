// A printer's mnemonic set from the data dictionary's printer tables.
#include <cstring>

#include "engine/error_numbers.h"
#include "formats/dictionary_file.h"
#include "formats/printer_table.h"
#include "formats/remote_dictionary.h"
#include "startup/device_table.h"
#include "terminals/printer_driver.h"

// Gets a printer table's text and hands it to load_printer_mnemonics, then records the table's
// name in the printer's state. The text comes from the remote server when g_dict_server is set,
// else from the local dictionary file. Where a step finds nothing, the device gets the default
// mnemonics and the result is 0, or the caller gets kErrMissingKey and the device keeps what it
// had.
int32_t load_printer_table(DeviceRecord* device, PrinterTableRequest request, const uint8_t* name6) {
  const bool named = request == PrinterTableRequest::kNamed;
  if (open_dictionary_file() != 0) {
    if (named) return kErrMissingKey;
    load_default_printer_mnemonics(device);
    return 0;
  }
  DictionarySession session;
  uint8_t name[kPrinterTableNameBytes];
  std::vector<uint8_t> text;
  if (g_dict_server != 0) {
    // A remote dictionary's server looks the table up itself.
    close_dictionary_file();
    const std::string given = named ? std::string(reinterpret_cast<const char*>(name6), kPrinterTableNameBytes) : "";
    if (!fetch_device_table(device, g_dict_server, given, name, &text)) {
      load_default_printer_mnemonics(device);
      return 0;
    }
  } else if (named) {
    std::memcpy(name, name6, sizeof name);
  } else if (read_printer_table_name(device->name, name) != 0) {
    load_default_printer_mnemonics(device);
    return 0;
  }
  if (g_dict_server == 0 && read_printer_table_text(name, &text) != 0) {
    // A table name without text is an error unless the request is kAtStart, which takes the
    // defaults instead.
    if (request != PrinterTableRequest::kAtStart) return kErrMissingKey;
    load_default_printer_mnemonics(device);
    return 0;
  }
  load_printer_mnemonics(device, text.data(), text.size());
  PrinterState& s = printer_state(device);
  std::memcpy(s.set_name, name, sizeof name);
  s.set_name[6] = ' ';
  s.set_name_length = kPrinterTableNameBytes;
  return 0;
}
