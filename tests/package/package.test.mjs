// The .deb that `make package` builds, checked with Debian's own tools: its control fields
// (Depends computed from the binaries), the files and their modes, lintian, the desktop entry
// (desktop-file-validate), the AppStream metainfo (appstreamcli), the icons' sizes and the
// manual page.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';

const DEB = process.env.TAVRO_DEB;
const APP_ID = 'com.tolvane.TavroDesktop';
const ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256];

const sh = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

let root;
test.before(() => {
  assert.ok(DEB && fs.existsSync(DEB), `the package (${DEB}) was built by the package_build fixture`);
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-deb-'));
  sh('dpkg', ['-x', DEB, root]);
});
test.after(() => root && fs.rmSync(root, { recursive: true, force: true }));

test('control fields: name, version, Depends from dpkg-shlibdeps plus xdg-utils', () => {
  const field = (f) => sh('dpkg-deb', ['-f', DEB, f]).trim();
  assert.equal(field('Package'), 'tavro-desktop');
  assert.match(field('Version'), /^\d+\.\d+\.\d+-1$/);
  assert.equal(field('Architecture'), 'amd64');
  const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
  // Libraries of the program and of the helper, as dpkg-shlibdeps names them.
  for (const lib of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libsecret-1-0', 'libcurl4', 'libavcodec59', 'libpulse0', 'libxcb-damage0', 'libpipewire-0.3-0', 'libc6', 'xdg-utils']) {
    assert.ok(depends.includes(lib), `Depends names ${lib}: ${depends.join(', ')}`);
  }
  assert.match(field('Description'), /^narrated product-testing session recorder\n \S/);
});

test('files: the program, the helper beside it in /usr/lib, desktop data, icons, manual, docs', () => {
  const listing = sh('dpkg-deb', ['-c', DEB]).trim().split('\n').map((l) => l.split(/\s+/));
  const files = new Map(listing.filter((f) => !f[0].startsWith('d')).map((f) => [f[5].replace(/^\.\//, '/'), f]));
  const expected = [
    '/usr/bin/tavro-desktop',
    '/usr/lib/tavro-desktop/CaptureHelper',
    `/usr/share/applications/${APP_ID}.desktop`,
    `/usr/share/metainfo/${APP_ID}.metainfo.xml`,
    `/usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
    ...ICON_SIZES.map((n) => `/usr/share/icons/hicolor/${n}x${n}/apps/${APP_ID}.png`),
    '/usr/share/man/man1/tavro-desktop.1.gz',
    '/usr/share/doc/tavro-desktop/copyright',
    '/usr/share/doc/tavro-desktop/changelog.Debian.gz',
  ];
  assert.deepEqual([...files.keys()].sort(), expected.sort());
  for (const [name, [mode, owner]] of files) {
    assert.equal(owner, 'root/root', name);
    assert.equal(mode, name.includes('/bin/') || name.endsWith('/CaptureHelper') ? '-rwxr-xr-x' : '-rw-r--r--', name);
  }
  // Stripped, and no build-tree run path.
  for (const bin of ['usr/bin/tavro-desktop', 'usr/lib/tavro-desktop/CaptureHelper']) {
    const elf = sh('readelf', ['-S', '-d', path.join(root, bin)]);
    assert.doesNotMatch(elf, /\.debug_info|\.symtab|RPATH|RUNPATH/, bin);
  }
});

test('lintian reports no errors', () => {
  const r = spawnSync('lintian', ['--no-tag-display-limit', DEB], { encoding: 'utf8' });
  const lines = (r.stdout + r.stderr).trim().split('\n').filter(Boolean);
  if (lines.length) console.log(lines.join('\n'));
  assert.deepEqual(lines.filter((l) => /^E: /.test(l)), []);
  assert.ok(r.status === 0 || r.status === 2, `lintian ran (exit ${r.status}): ${r.stderr}`);
});

test('desktop entry and AppStream metainfo pass their validators', () => {
  const desktop = path.join(root, 'usr/share/applications', `${APP_ID}.desktop`);
  assert.equal(sh('desktop-file-validate', [desktop]).trim().split('\n').filter((l) => /error|warning/.test(l)).join('\n'), '');
  assert.match(fs.readFileSync(desktop, 'utf8'), new RegExp(`^Icon=${APP_ID}$`, 'm'));
  const metainfo = path.join(root, 'usr/share/metainfo', `${APP_ID}.metainfo.xml`);
  const r = spawnSync('appstreamcli', ['validate', '--no-net', '--no-color', metainfo], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.doesNotMatch(r.stdout, /^[EW]: /m, r.stdout);
  const xml = fs.readFileSync(metainfo, 'utf8');
  assert.match(xml, new RegExp(`<launchable type="desktop-id">${APP_ID}.desktop</launchable>`));
  assert.ok((xml.match(/<caption>[^<]+<\/caption>/g) ?? []).length >= 1, 'screenshots have captions');
  const version = sh('dpkg-deb', ['-f', DEB, 'Version']).trim().replace(/-\d+$/, '');
  assert.match(xml, new RegExp(`<release version="${version.replace(/\./g, '\\.')}"[^>]*>\\s*<description>`), 'release notes of this version');
});

test('icons: each PNG has the size of its folder, the SVG renders', () => {
  for (const n of ICON_SIZES) {
    const png = path.join(root, `usr/share/icons/hicolor/${n}x${n}/apps/${APP_ID}.png`);
    assert.equal(sh('identify', ['-format', '%w %h %m', png]), `${n} ${n} PNG`);
  }
  const svg = path.join(root, `usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`);
  assert.equal(sh('rsvg-convert', ['--width=512', '--height=512', '--format=png', svg]).length > 0, true);
});

test('manual page renders without warnings', () => {
  const page = path.join(root, 'usr/share/man/man1/tavro-desktop.1.gz');
  const r = spawnSync('man', ['--warnings', '-E', 'UTF-8', '-l', page], { encoding: 'utf8', env: { ...process.env, MANWIDTH: '80', MAN_KEEP_STDERR: '1' } });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr.trim(), '');
  assert.match(r.stdout, /tavro-desktop\s+-\s+record\s+narrated\s+product-testing\s+sessions/);
  assert.match(r.stdout, /\{"backendUrl":\s+"https:\/\/tavro\.example\.org"\}/);
  assert.match(r.stdout, /\/usr\/lib\/tavro-desktop\/CaptureHelper/);
});

test('copyright names the licences of the embedded fonts', () => {
  const text = fs.readFileSync(path.join(root, 'usr/share/doc/tavro-desktop/copyright'), 'utf8');
  for (const font of ['Inter.ttf', 'JetBrainsMono-Regular.ttf', 'JetBrainsMono-Medium.ttf', 'Fraunces.ttf']) {
    assert.match(text, new RegExp(`^Files: .*fonts/${font.replace('.', '\\.')}`, 'm'), font);
  }
  assert.match(text, /^License: OFL-1\.1\n PREAMBLE/m, 'the full OFL text');
  assert.match(text, /^License: Apache-2\.0\n/m);
});
