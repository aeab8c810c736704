# Runs snacc -T on the module (failing on any output: snacc reports dropped types only as
# warnings), then mkchdr on the table, and turns mkchdr's header into one a C++ compiler
# accepts: ASN.1 names with hyphens become names with underscores, members named like a
# C++ keyword get a trailing underscore, and every struct is declared before its first use
# (mkchdr orders recursive types so that one refers to another not yet declared).
# Inputs: SNACC MKCHDR USEFUL MODULE TABLE HEADER INSTALLED.

execute_process(
  COMMAND ${SNACC} -u ${USEFUL} -T ${TABLE}.new ${MODULE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  file(REMOVE ${TABLE}.new)
  message(FATAL_ERROR "snacc did not build a clean table from ${MODULE} (status ${rc}):\n${out}${err}")
endif()

execute_process(
  COMMAND ${MKCHDR} ${TABLE}.new ${HEADER}.raw
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${TABLE}.new ${HEADER}.raw)
  message(FATAL_ERROR "mkchdr failed on the table (status ${rc}):\n${out}${err}")
endif()

file(READ ${HEADER}.raw text)
file(REMOVE ${HEADER}.raw)

# single-ASN1-type -> single_ASN1_type (repeated: neighbouring hyphens share a character).
set(previous "")
while(NOT previous STREQUAL text)
  set(previous "${text}")
  string(REGEX REPLACE "([A-Za-z0-9])-([A-Za-z0-9])" "\\1_\\2" text "${text}")
endwhile()

set(keywords and and_eq asm auto bitand bitor bool break case catch char class compl concept
    const consteval constexpr constinit continue decltype default delete do double else enum
    explicit export extern false float for friend goto if inline int long mutable namespace
    new noexcept not not_eq nullptr operator or or_eq private protected public register
    requires return short signed sizeof static struct switch template this throw true try
    typedef typeid typename union unsigned using virtual void volatile while xor xor_eq)
list(JOIN keywords "|" alternatives)
string(REGEX REPLACE "\\* (${alternatives});" "* \\1_;" text "${text}")

string(REGEX MATCHALL "typedef struct [A-Za-z0-9_]+" structs "${text}")
set(forward "")
foreach(s ${structs})
  string(REPLACE "typedef struct " "" name "${s}")
  string(APPEND forward "typedef struct ${name} ${name};\n")
endforeach()

file(WRITE ${HEADER}
  "// Generated from v3.tbl by mkchdr (see z3950/asn1/make-table.cmake). Do not edit.\n"
  "// Include it through z3950/codec/pdu.h.\n"
  "#pragma once\n\n${forward}\n${text}")
file(RENAME ${TABLE}.new ${TABLE})
file(COPY_FILE ${TABLE} ${INSTALLED})
