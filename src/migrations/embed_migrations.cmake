# cmake -DMIGRATIONS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
#
# Each migration is a file NNNN_name.sql whose first line is "-- " followed by
# the description recorded in _migrations; the rest of the file is its SQL.
# The versions must run 1, 2, 3, ... without gaps or repeats.
if(NOT MIGRATIONS_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "MIGRATIONS_DIR and OUTPUT are required")
endif()

file(GLOB _files RELATIVE ${MIGRATIONS_DIR} ${MIGRATIONS_DIR}/*.sql)
list(SORT _files)

set(_delim "vpos_sql")
set(_body "")
set(_expected 1)
foreach(_name IN LISTS _files)
  if(NOT _name MATCHES "^([0-9][0-9][0-9][0-9])_[a-z0-9_]+\\.sql$")
    message(FATAL_ERROR "Migration file name must be NNNN_name.sql: ${_name}")
  endif()
  math(EXPR _version "${CMAKE_MATCH_1} + 0")
  if(NOT _version EQUAL _expected)
    message(FATAL_ERROR "Migration ${_name}: expected version ${_expected}")
  endif()
  math(EXPR _expected "${_expected} + 1")

  file(READ ${MIGRATIONS_DIR}/${_name} _text)
  string(FIND "${_text}" "\n" _eol)
  if(_eol LESS 0)
    set(_first "${_text}")
    set(_sql "")
  else()
    string(SUBSTRING "${_text}" 0 ${_eol} _first)
    math(EXPR _rest_at "${_eol} + 1")
    string(SUBSTRING "${_text}" ${_rest_at} -1 _sql)
  endif()
  if(NOT _first MATCHES "^-- (.+)$")
    message(FATAL_ERROR "Migration ${_name}: the first line must be '-- <description>'")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" _description)
  string(FIND "${_text}" ")${_delim}\"" _clash)
  if(NOT _clash LESS 0)
    message(FATAL_ERROR "Migration ${_name} contains the embedding delimiter")
  endif()
  string(APPEND _body "    {${_version}, R\"${_delim}(${_description})${_delim}\",\n     R\"${_delim}(${_sql})${_delim}\"},\n")
endforeach()

if(_expected EQUAL 1)
  message(FATAL_ERROR "No migrations found in ${MIGRATIONS_DIR}")
endif()

set(_out "// Generated from src/migrations/*.sql by embed_migrations.cmake. Do not edit.\n")
string(APPEND _out "#include \"migrations/migrations.hpp\"\n\nnamespace vpos {\nnamespace {\n")
string(APPEND _out "constexpr Migration kMigrations[] = {\n${_body}};\n}  // namespace\n\n")
string(APPEND _out "std::span<const Migration> schema_migrations() { return kMigrations; }\n\n}  // namespace vpos\n")

# Rewrite only when the text changed, so an unchanged schema rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
  if(_old STREQUAL _out)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${_out}")
