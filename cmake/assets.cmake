# The web UI and its embedded asset table, compiled into tolvaranix_app.
# A clean build runs npm (see web_build.cmake), then tools/asset_gen turns the
# web build into generated/app/embedded_assets.cpp and a manifest for tests.
if(NOT TARGET tolvaranix_app)
  return()
endif()

find_program(TLX_NPM npm REQUIRED)

set(TLX_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(TLX_WEB_DIST ${PROJECT_BINARY_DIR}/web-dist)
set(TLX_WEB_STAMP ${PROJECT_BINARY_DIR}/web-dist.stamp)
set(TLX_ASSETS_DIR ${PROJECT_BINARY_DIR}/generated/app)

file(GLOB_RECURSE tlx_web_sources CONFIGURE_DEPENDS ${TLX_WEB_DIR}/src/*)
add_custom_command(
  OUTPUT ${TLX_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${TLX_WEB_DIR} -DOUT_DIR=${TLX_WEB_DIST} -DNPM=${TLX_NPM}
          -P ${PROJECT_SOURCE_DIR}/cmake/web_build.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${TLX_WEB_STAMP}
  DEPENDS ${tlx_web_sources} ${TLX_WEB_DIR}/index.html ${TLX_WEB_DIR}/vite.config.js
          ${TLX_WEB_DIR}/package.json ${TLX_WEB_DIR}/package-lock.json
          ${PROJECT_SOURCE_DIR}/cmake/web_build.cmake ${PROJECT_SOURCE_DIR}/cmake/markup_check.cmake
  COMMENT "Construction de l'interface web"
  VERBATIM)

# Host tools run at build time: no sanitizer, our warnings still apply.
add_executable(tlx_asset_gen ${PROJECT_SOURCE_DIR}/tools/asset_gen.cpp)
target_compile_options(tlx_asset_gen PRIVATE ${TLX_WARNINGS})
target_include_directories(tlx_asset_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tlx_asset_gen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${TLX_ASSETS_DIR}/embedded_assets.cpp ${TLX_ASSETS_DIR}/asset_manifest.json
  COMMAND tlx_asset_gen ${TLX_WEB_DIST} ${TLX_ASSETS_DIR}/embedded_assets.cpp ${TLX_ASSETS_DIR}/asset_manifest.json
  DEPENDS tlx_asset_gen ${TLX_WEB_STAMP}
  COMMENT "Génération de la table des ressources web"
  VERBATIM)
target_sources(tolvaranix_app PRIVATE ${TLX_ASSETS_DIR}/embedded_assets.cpp)

# Release-signing key maker for the updater (the secret half never enters the repository).
add_executable(tlx_minisign_keygen ${PROJECT_SOURCE_DIR}/tools/minisign_keygen.cpp)
target_compile_options(tlx_minisign_keygen PRIVATE ${TLX_WARNINGS})
target_link_libraries(tlx_minisign_keygen PRIVATE PkgConfig::SODIUM)
