// A D-Bus session bus of one host's own with an unlocked keyring on it, so
// that credentials one test stores never reach a test running beside it.
// Both daemons run in the foreground as children of this process: stop()
// ends exactly them.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// No service directories: nothing is started on demand on this bus.
const busConfig = (socket) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what} : pas de réponse`)), 20000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
}

function secretsOwned(env) {
  const probe = spawnSync(
    'dbus-send',
    ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
    { env, encoding: 'utf8' },
  );
  return /boolean true/.test(probe.stdout ?? '');
}

// `env` is the host's environment (its temp HOME keeps the keyring's files).
export async function startPrivateKeyring(root, env) {
  const dir = join(root, 'session-bus');
  mkdirSync(join(dir, 'keyring'), { recursive: true });
  const config = join(dir, 'session.conf');
  writeFileSync(config, busConfig(join(dir, 'socket')));
  // Its notes (an fd limit it may not raise) are no failure of ours.
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(bus.stdout, 'dbus-daemon');
  const busEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = spawn(
    'gnome-keyring-daemon',
    ['--foreground', '--unlock', '--components=secrets', `--control-directory=${join(dir, 'keyring')}`],
    { env: busEnv, stdio: ['pipe', 'ignore', 'ignore'] },
  );
  keyring.stdin.end('test');
  const until = Date.now() + 20000;
  while (!secretsOwned(busEnv)) {
    if (Date.now() > until) throw new Error('le trousseau privé ne répond pas');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    address,
    stop() {
      keyring.kill();
      bus.kill();
    },
  };
}
