# Builds the status page's files into PageAssets.cpp: gateway/web/page/ and
# Chart.js from Debian's libjs-chart.js, each as bytes, gzip -9n bytes and a
# SHA-256 entity tag. Configure fails when Chart.js is missing.
set(FENTRA_CHARTJS "/usr/share/javascript/chart.js/chart.min.js" CACHE FILEPATH
  "Chart.js (UMD build) built into the status page")
if(NOT EXISTS "${FENTRA_CHARTJS}")
  message(FATAL_ERROR "The status page needs Chart.js: ${FENTRA_CHARTJS} is missing. "
    "Install Debian's libjs-chart.js (scripts/install-deps.sh) or set FENTRA_CHARTJS.")
endif()
find_program(FENTRA_GZIP gzip REQUIRED)

set(page_dir ${CMAKE_CURRENT_SOURCE_DIR}/page)
# URL path, file, content type (text types in UTF-8).
set(page_assets
  "/|${page_dir}/index.html|text/html"
  "/style.css|${page_dir}/style.css|text/css"
  "/app.js|${page_dir}/app.js|text/javascript"
  "/api.js|${page_dir}/api.js|text/javascript"
  "/format.js|${page_dir}/format.js|text/javascript"
  "/plot.js|${page_dir}/plot.js|text/javascript"
  "/icon.svg|${page_dir}/icon.svg|image/svg+xml"
  "/chart.js|${FENTRA_CHARTJS}|text/javascript")

function(page_bytes file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()

set(gz_dir ${CMAKE_CURRENT_BINARY_DIR}/page-gz)
file(MAKE_DIRECTORY ${gz_dir})
set(out "// Generated from gateway/web/page/ and Chart.js at configure time.\n")
string(APPEND out "#include \"gateway/web/Page.h\"\nnamespace {\n")
set(table "")
set(n 0)
foreach(entry ${page_assets})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 url)
  list(GET fields 1 file)
  list(GET fields 2 type)
  if(type MATCHES "^text/")
    string(APPEND type "; charset=utf-8")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(gz ${gz_dir}/asset${n}.gz)
  execute_process(COMMAND ${FENTRA_GZIP} -9nc ${file} OUTPUT_FILE ${gz} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
  file(SHA256 ${file} sum)
  string(SUBSTRING ${sum} 0 20 tag)
  page_bytes(${file} raw)
  page_bytes(${gz} packed)
  string(APPEND out "const char a${n}[] = {${raw} 0};\nconst char g${n}[] = {${packed} 0};\n")
  string(APPEND table "  {\"${url}\", \"${type}\", a${n}, sizeof(a${n}) - 1, g${n}, sizeof(g${n}) - 1, \"\\\"${tag}\\\"\"},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND out "const gateway::web::PageAsset kAssets[] = {\n${table}};\n} // namespace\n")
string(APPEND out [=[
const gateway::web::PageAsset* gateway::web::FindPageAsset(const std::string& path)
{
    for (const PageAsset& a : kAssets)
        if (path == a.path)
            return &a;
    return path == "/index.html" ? &kAssets[0] : nullptr;
}

const gateway::web::PageAsset* gateway::web::PageAssets(size_t* count)
{
    *count = sizeof(kAssets) / sizeof(kAssets[0]);
    return kAssets;
}
]=])
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/PageAssets.cpp.new "${out}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/PageAssets.cpp.new ${CMAKE_CURRENT_BINARY_DIR}/PageAssets.cpp COPYONLY)
