// Loading the driver manager. The library is named by its soname so that
// the host's unixODBC is found the ordinary way (LD_LIBRARY_PATH, the
// loader cache); the module stays loaded for the life of the process.
#include <dlfcn.h>

#include <cstring>

#include "extdata/odbc_api.h"

OdbcApi g_odbc_api{};

namespace {

constexpr char kDriverManager[] = "libodbc.so.2";

void* s_module = nullptr;
int s_state = 0;  // 0 not tried, 1 loaded, 2 failed

template <typename F>
bool resolve(F* slot, const char* name, bool optional) {
  void* p = dlsym(s_module, name);
  std::memcpy(static_cast<void*>(slot), &p, sizeof p);
  return p != nullptr || optional;
}

}  // namespace

bool odbc_loaded() { return s_state == 1; }

bool odbc_load() {
  if (s_state != 0) return s_state == 1;
  s_state = 2;
  s_module = dlopen(kDriverManager, RTLD_NOW | RTLD_LOCAL);
  if (s_module == nullptr) return false;
  OdbcApi& a = g_odbc_api;
  bool ok = resolve(&a.AllocConnect, "SQLAllocConnect", false);
  ok &= resolve(&a.AllocEnv, "SQLAllocEnv", false);
  ok &= resolve(&a.AllocStmt, "SQLAllocStmt", false);
  ok &= resolve(&a.BindCol, "SQLBindCol", false);
  ok &= resolve(&a.ColAttributes, "SQLColAttributes", false);
  ok &= resolve(&a.Disconnect, "SQLDisconnect", false);
  ok &= resolve(&a.DriverConnect, "SQLDriverConnect", false);
  ok &= resolve(&a.Error, "SQLError", false);
  ok &= resolve(&a.Execute, "SQLExecute", false);
  ok &= resolve(&a.Fetch, "SQLFetch", true);
  ok &= resolve(&a.FreeConnect, "SQLFreeConnect", true);
  ok &= resolve(&a.FreeEnv, "SQLFreeEnv", true);
  ok &= resolve(&a.FreeStmt, "SQLFreeStmt", true);
  ok &= resolve(&a.GetData, "SQLGetData", false);
  ok &= resolve(&a.GetInfo, "SQLGetInfo", false);
  ok &= resolve(&a.GetTypeInfo, "SQLGetTypeInfo", false);
  ok &= resolve(&a.Prepare, "SQLPrepare", false);
  ok &= resolve(&a.SetConnectOption, "SQLSetConnectOption", false);
  ok &= resolve(&a.SetPos, "SQLSetPos", false);
  ok &= resolve(&a.SetStmtOption, "SQLSetStmtOption", false);
  ok &= resolve(&a.Tables, "SQLTables", false);
  ok &= resolve(&a.Transact, "SQLTransact", false);
  ok &= resolve(&a.ExecDirect, "SQLExecDirect", false);
  ok &= resolve(&a.BindParameter, "SQLBindParameter", false);
  ok &= resolve(&a.RowCount, "SQLRowCount", false);
  ok &= resolve(&a.DataSources, "SQLDataSources", true);
  ok &= resolve(&a.Drivers, "SQLDrivers", true);
  // A driver manager without a fetch or the frees cannot serve a channel.
  if (ok && a.Fetch != nullptr && a.FreeConnect != nullptr && a.FreeEnv != nullptr && a.FreeStmt != nullptr) s_state = 1;
  return s_state == 1;
}
