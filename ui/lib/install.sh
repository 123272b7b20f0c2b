# Sourced by build.sh and test/run.sh, with the working directory at ui/.
#
# install_packages: installs the npm packages pinned in package-lock.json only
# when node_modules is missing or stale, so a second run is quick and needs no
# network. Several build trees may run at once: this works under an exclusive
# lock on package-lock.json (fd 9), and leaves a shared one held while the
# caller uses node_modules.
install_packages() {
  exec 9<package-lock.json
  flock 9
  local stamp
  stamp=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
  if [[ "$(cat node_modules/.install-stamp 2>/dev/null)" != "$stamp" ]]; then
    # --ignore-scripts: no package may fetch a binary from outside the registry.
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2
    echo "$stamp" >node_modules/.install-stamp
  fi
  flock -s 9
}
