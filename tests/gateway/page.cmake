# The status page in a real browser (labels "gateway" and "web"): Debian's
# chromium driven by playwright-core from node (tests/web/page.test.js),
# against fentra-gateway on fentra-sim. The fixture web_page_npm installs
# playwright-core with npm ci from the committed lock file into the build
# tree; nothing is downloaded for the browser. Screenshots go to
# page-shots/ in this build folder.
if(NOT TARGET fentra-gateway OR NOT TARGET fentra-sim)
  return()
endif()
# The page is the same bytes on every target; the browser runs natively, so
# the native builds test it and a cross build does not.
if(CMAKE_CROSSCOMPILING)
  return()
endif()
find_program(FENTRA_NODE node)
find_program(FENTRA_NPM npm)
set(FENTRA_CHROMIUM /usr/bin/chromium CACHE FILEPATH "The browser of the page's tests")
set(web_src ${PROJECT_SOURCE_DIR}/tests/web)
set(node_dir ${CMAKE_CURRENT_BINARY_DIR}/web-node)
if(NOT FENTRA_NODE OR NOT FENTRA_NPM OR NOT EXISTS ${FENTRA_CHROMIUM})
  # Missing tools fail the suite instead of leaving it out unnoticed.
  add_test(NAME web_page COMMAND sh -c
    "echo 'web_page needs node, npm and ${FENTRA_CHROMIUM}: run scripts/install-deps.sh' >&2; exit 1")
  set_tests_properties(web_page PROPERTIES LABELS "gateway;web")
  return()
endif()
configure_file(${web_src}/package.json ${node_dir}/package.json COPYONLY)
configure_file(${web_src}/package-lock.json ${node_dir}/package-lock.json COPYONLY)
add_test(NAME web_page_npm
  COMMAND ${FENTRA_NPM} ci --no-audit --no-fund --prefer-offline --loglevel=error
  WORKING_DIRECTORY ${node_dir})
set_tests_properties(web_page_npm PROPERTIES FIXTURES_SETUP web_page_node LABELS "gateway;web" TIMEOUT 300)
add_test(NAME web_page
  COMMAND ${FENTRA_NODE} --test --test-concurrency=1 --test-reporter=spec ${web_src}/page.test.js)
set_tests_properties(web_page PROPERTIES
  FIXTURES_REQUIRED web_page_node LABELS "gateway;web" TIMEOUT 180 RUN_SERIAL ON
  ENVIRONMENT "FENTRA_GATEWAY=$<TARGET_FILE:fentra-gateway>;FENTRA_SIM=$<TARGET_FILE:fentra-sim>;FENTRA_NODE_MODULES=${node_dir}/node_modules;FENTRA_CHROMIUM=${FENTRA_CHROMIUM};FENTRA_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/page-shots")
