// The program's tray menu as a StatusNotifier host sees it, over the session bus: find the
// program's item and its exported menu, and click an item.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

async function gdbus(env, ...args) {
  const { stdout } = await run('gdbus', ['call', '--session', ...args], { env: env.env, timeout: 10000 });
  return stdout;
}

// The program's tray menu on the session bus: { dest, menu, items: {label: id}, hidden: labels
// not shown }, or null before the program exports it.
export async function trayMenu(env, pid) {
  const names = await gdbus(env, '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.ListNames');
  for (const dest of names.match(/:\d+\.\d+/g) ?? []) {
    const owner = await gdbus(env, '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', dest).catch(() => '');
    if (!new RegExp(`\\b${pid}\\b`).test(owner)) continue;
    const { stdout: tree } = await run('gdbus', ['introspect', '--session', '--dest', dest, '--object-path', '/', '--recurse'],
      { env: env.env, timeout: 10000 });
    const item = /node (\/org\/ayatana\/NotificationItem\/[^\s{]+)/.exec(tree);
    if (!item) continue;
    const menuProp = await gdbus(env, '--dest', dest, '--object-path', item[1], '--method',
      'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu');
    const menu = /objectpath '([^']+)'/.exec(menuProp)[1];
    const layout = await gdbus(env, '--dest', dest, '--object-path', menu, '--method',
      'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
    const items = {};
    const hidden = new Set();
    for (const m of layout.matchAll(/\((\d+), \{([^}]*)'label': <'([^']*)'>([^}]*)\}/g)) {
      items[m[3]] = Number(m[1]);
      if (/'visible': <false>/.test(m[2] + m[4])) hidden.add(m[3]);
    }
    return { dest, menu, items, hidden };
  }
  return null;
}

export function click(env, tray, label) {
  return gdbus(env, '--dest', tray.dest, '--object-path', tray.menu, '--method', 'com.canonical.dbusmenu.Event',
    String(tray.items[label]), 'clicked', '<0>', '0');
}


// What a host does as it opens the menu: AboutToShow on the root item.
export function aboutToShow(env, tray) {
  return gdbus(env, '--dest', tray.dest, '--object-path', tray.menu, '--method', 'com.canonical.dbusmenu.AboutToShow', '0');
}
