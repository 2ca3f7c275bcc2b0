# The installed program: sarvo with the page (resource/, its web libraries
# from node_modules) and the plug-ins (plugins/) appended, one file:
# ${CMAKE_BINARY_DIR}/bin/sarvo. The unpacked tree is ${CMAKE_BINARY_DIR}/app
# (sarvo -d build/release/app). The web-process extension travels in the
# bundle too (webext/).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(SARVO_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${SARVO_NODE_MODULES}/jquery/dist/jquery.min.js)
  message(WARNING "node_modules is missing (scripts/setup.sh runs npm ci): "
                  "the bundled program bin/sarvo and the front-end GUI tests are not built")
  return()
endif()
set(SARVO_APP_DIR ${CMAKE_BINARY_DIR}/app)
set(SARVO_APP ${CMAKE_BINARY_DIR}/bin/sarvo)
file(GLOB_RECURSE SARVO_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resource/*)
add_custom_command(OUTPUT ${SARVO_APP_DIR}/resource/index.html
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/shell/stage_app.py ${SARVO_APP_DIR}
          ${CMAKE_SOURCE_DIR}/resource ${SARVO_NODE_MODULES} $<TARGET_FILE:SarvoWK>
  DEPENDS ${SARVO_PAGE_FILES} SarvoWK ${CMAKE_SOURCE_DIR}/shell/stage_app.py
          ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Laying out the program's tree in app/")
add_custom_command(OUTPUT ${SARVO_APP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/shell/make_bundle.py ${SARVO_APP}
          $<TARGET_FILE:sarvo> ${SARVO_APP_DIR}/resource=resource ${SARVO_APP_DIR}/plugins=plugins
          $<TARGET_FILE_DIR:sarvo_webext>=webext
  DEPENDS sarvo sarvo_webext ${SARVO_APP_DIR}/resource/index.html ${CMAKE_SOURCE_DIR}/shell/make_bundle.py
  COMMENT "Bundling bin/sarvo")
add_custom_target(sarvo_app ALL DEPENDS ${SARVO_APP})
