// The ODBC driver manager as this system reaches it: loaded at run time
// (dlopen of "libodbc.so.2"), its entry points resolved by name into
// g_odbc_api. Only the types and constants of the ODBC headers are used
// here; nothing links against the driver manager.
#pragma once
#include <sql.h>
#include <sqlext.h>

struct OdbcApi {
  decltype(&::SQLAllocConnect) AllocConnect;
  decltype(&::SQLAllocEnv) AllocEnv;
  decltype(&::SQLAllocStmt) AllocStmt;
  decltype(&::SQLBindCol) BindCol;
  decltype(&::SQLColAttributes) ColAttributes;
  decltype(&::SQLDisconnect) Disconnect;
  decltype(&::SQLDriverConnect) DriverConnect;
  decltype(&::SQLError) Error;
  decltype(&::SQLExecute) Execute;
  decltype(&::SQLFetch) Fetch;
  decltype(&::SQLFreeConnect) FreeConnect;
  decltype(&::SQLFreeEnv) FreeEnv;
  decltype(&::SQLFreeStmt) FreeStmt;
  decltype(&::SQLGetData) GetData;
  decltype(&::SQLGetInfo) GetInfo;
  decltype(&::SQLGetTypeInfo) GetTypeInfo;
  decltype(&::SQLPrepare) Prepare;
  decltype(&::SQLSetConnectOption) SetConnectOption;
  decltype(&::SQLSetPos) SetPos;
  decltype(&::SQLSetStmtOption) SetStmtOption;
  decltype(&::SQLTables) Tables;
  decltype(&::SQLTransact) Transact;
  decltype(&::SQLExecDirect) ExecDirect;
  decltype(&::SQLBindParameter) BindParameter;
  decltype(&::SQLRowCount) RowCount;
  // Optional: the data sources and drivers the driver manager knows.
  decltype(&::SQLDataSources) DataSources;
  decltype(&::SQLDrivers) Drivers;
};

extern OdbcApi g_odbc_api;

// Loads the driver manager once (later calls answer at once). False when
// the library does not load or an entry point other than SQLFetch,
// SQLFreeConnect, SQLFreeEnv, SQLFreeStmt, SQLDataSources and SQLDrivers
// is missing; the ODBC devices are then unusable and everything else goes
// on.
bool odbc_load();
// Whether odbc_load succeeded.
bool odbc_loaded();
