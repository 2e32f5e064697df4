# cmake -DSOURCE=<app_config> -DDEST=<folder> -DVERSION=<version> -DKEY=<minisign .pub> -P update_config.cmake
# Copies the configuration folder with the version and the updater's public key replaced.
file(REMOVE_RECURSE "${DEST}")
file(COPY "${SOURCE}/" DESTINATION "${DEST}")
file(READ "${DEST}/app.json" app_json)
string(JSON app_json SET "${app_json}" version "\"${VERSION}\"")
string(JSON key_file GET "${app_json}" plugins updater pubkeyFile)
file(WRITE "${DEST}/app.json" "${app_json}")
file(COPY_FILE "${KEY}" "${DEST}/${key_file}")
