# The Node.js check for the browser suite. Source this file; it defines one function.

# kv_node_check DIR: fails with a plain message unless the `node` on PATH satisfies the "engines"
# of DIR/package.json and of every package locked in DIR/package-lock.json. Ranges of the form
# ">=X[.Y[.Z]]" (alone or joined by "||") are checked; other forms are left to npm.
kv_node_check() {
  local dir=$1
  if ! command -v node >/dev/null 2>&1; then
    echo "Node.js is not installed; scripts/install-deps.sh installs it." >&2
    return 1
  fi
  node - "$dir" <<'JS'
const fs = require('fs');
const path = require('path');
const dir = process.argv[2];
const have = process.versions.node.split('.').map(Number);
const atLeast = (want) => {
  for (let i = 0; i < 3; i++) {
    if ((have[i] || 0) !== (want[i] || 0)) return (have[i] || 0) > (want[i] || 0);
  }
  return true;
};
// True, false, or null when the range has a form this check does not read.
const satisfies = (range) => {
  const terms = String(range).split('||').map((t) => t.trim());
  let known = true;
  for (const t of terms) {
    const m = /^>=\s*v?(\d+)(?:\.(\d+))?(?:\.(\d+))?$/.exec(t);
    if (!m) { known = false; continue; }
    if (atLeast([m[1], m[2], m[3]].map((x) => Number(x || 0)))) return true;
  }
  return known ? false : null;
};
const wanted = [];
const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
if (pkg.engines && pkg.engines.node) wanted.push([pkg.name || 'the browser suite', pkg.engines.node]);
const lockFile = path.join(dir, 'package-lock.json');
if (fs.existsSync(lockFile)) {
  const lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
  for (const [where, p] of Object.entries(lock.packages || {})) {
    if (where && p.engines && p.engines.node) {
      wanted.push([where.replace(/^.*node_modules\//, '') + '@' + p.version, p.engines.node]);
    }
  }
}
const short = wanted.filter(([, range]) => satisfies(range) === false);
if (short.length) {
  console.error(`Node.js ${process.versions.node} (${process.execPath}) is too old for the browser suite:`);
  for (const [name, range] of short) console.error(`  ${name} needs Node.js ${range}`);
  console.error('Install a newer Node.js, or lock versions that support this one in e2e/package.json.');
  process.exit(1);
}
JS
}
