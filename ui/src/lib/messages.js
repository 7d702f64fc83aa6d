// The one English message table. Views take every text from here; markup inside a text:
// `code`, **bold** and {placeholder}. An entry that picks a word by an argument is
// {plural: argument, one, other} (and optionally zero or two).

const plural = (arg, one, other, extra = {}) => ({ plural: arg, one, other, ...extra });

export const messages = {
  app: {
    name: 'quillmar',
    version: 'Version {version}',
    versionLine: 'quillmar · Version {version}',
  },
  nav: {
    label: 'Pages',
    devices: 'Devices',
    transfers: 'Transfers',
    clipboard: 'Clipboard',
    relays: 'Relays',
    settings: 'Settings',
  },
  me: { thisDevice: 'This device' },
  engine: {
    syncing: 'Syncing',
    embedded: 'Engine runs inside this app',
    attached: 'Engine runs in the background service',
    starting: 'Starting…',
    startingDetail: 'Looking for the engine',
    reconnecting: 'Not connected',
    reconnectingDetail: 'Waiting for the background service',
    failed: 'Not running',
    failedDetail: 'The engine is not available',
    attention: 'Needs attention',
  },
  devices: {
    title: 'Devices',
    engineMissing: 'The engine is not connected in this build.',
    listLabel: 'Your devices',
    paired: '{n} paired',
    summary: plural('total', '{online} of {total} device online', '{online} of {total} devices online'),
    relayConnected: 'Relay connected',
    relayDisconnected: 'Relay disconnected',
    relayNone: 'No relay',
    summaryNone: 'No devices paired',
    emptyTitle: 'No device is paired yet',
    emptyText: 'Pair a device to send files and share clipboard text between them. Both devices need quillmar.',
    emptyHint: 'On the other device, open quillmar, choose **Pair device**, then **Enter code**.',
    termsBefore: 'By using quillmar you accept the ',
    termsLink: 'terms of use',
    termsAfter: '.',
    online: 'Online',
    offline: 'Offline',
    connecting: 'Connecting…',
    direct: 'Online · Direct connection',
    viaRelay: 'Online · Via relay',
    needsRepair: 'Offline · Needs to be paired again',
    lastSeen: 'Offline · Last seen {time}',
    today: 'today',
    yesterday: 'yesterday',
    notTrusted: 'Not trusted',
    clipboardOn: 'Clipboard on',
    filesAuto: 'Files: automatic',
    filesDeny: 'Files: rejected',
    filesOnly: 'Files only',
    sendOnly: 'Clipboard: send only',
    receiveOnly: 'Clipboard: receive only',
    sendFiles: 'Send files…',
    pairDevice: 'Pair device',
    attentionTitle: 'Needs your attention',
    needsRepairRow: '{name} needs to be paired again',
    platform: {
      macos: 'macOS',
      windows: 'Windows',
      linux: 'Linux',
      android: 'Android',
      ios: 'iOS',
      web: 'Web',
      androidtv: 'Android TV',
    },
  },
  thisDevice: {
    title: 'Settings',
    subtitle: 'This device and how quillmar runs on it',
    deviceCard: 'This device',
    deviceName: 'Device name',
    deviceNameSave: 'Save',
    deviceNameHint: 'Your other devices see this name when you pair.',
    deviceNameFailed: 'The device name could not be saved. ',
    deviceNameTooLong: 'The name is too long: at most 64 bytes.',
    fingerprint: 'Fingerprint',
    fingerprintHint: 'Compare it on the other device to double-check a pairing.',
    listening: 'Listening on',
  },
  banner: {
    attached: 'Connected to the quillmar background service.',
    attachedDetail: ' Closing this window leaves it running.',
    reconnecting: 'Lost the connection to the background service.',
    reconnectingAttempt: 'Reconnecting… (attempt {n})',
    reconnectingHint:
      'quillmar keeps trying. It will not start a second engine on its own, because the service may come back any moment.',
    retryNow: 'Retry now',
    noTray: {
      title: 'quillmar has no tray icon on this system.',
      detail: ' Closing this window quits quillmar and stops syncing.',
      detailAttached: ' Closing this window quits quillmar. The background service keeps running.',
      hint: 'To keep syncing, leave the window open or minimise it.',
    },
    keyStore: {
      windows: {
        title: 'Windows secure storage is not answering.',
        detail: ' quillmar cannot read or save its keys until it does.',
        hint: 'Check that the Credential Manager service is running. This message disappears when it responds.',
      },
      macos: {
        title: 'The macOS keychain is not answering.',
        detail: ' quillmar cannot read or save its keys until it does.',
        hint: 'Check that the keychain is unlocked and Keychain Access is not waiting for you. This message disappears when it responds.',
      },
      other: {
        title: 'The system key store is not answering.',
        detail: ' quillmar cannot read or save its keys until it does.',
        hint: 'Check that the secret service of your desktop session is running and unlocked. This message disappears when it responds.',
      },
    },
    storageFailure: {
      title: 'quillmar could not write its data.',
      detail: ' Changes may be lost until it can.',
      hint: 'Check that the disk is not full or read-only. This message disappears when writing works again.',
    },
    clipboardBackendFailed: {
      title: 'The clipboard component stopped.',
      detail: ' Clipboard sync is paused.',
      hint: 'Restart quillmar.',
    },
  },
  full: {
    code: 'Error code: {code}',
    stateLocked: {
      title: 'Another quillmar process is using this device’s data',
      body: 'Only one can run at a time. Close the other one, for example a command-line session, then try again.',
      button: 'Try again',
    },
    ipcVersion: {
      title: 'Update the app or the background service',
      body: 'This app and the background service do not understand each other, so they cannot work together. Update the one that is older.',
    },
    alreadyRunning: {
      title: 'quillmar is already running',
      body: 'Another quillmar window owns this device’s data. Use that one, or quit it and try again.',
      button: 'Try again',
    },
    endpointNotOwned: {
      title: 'quillmar could not verify the running service',
      body: 'Something is listening where the quillmar service should be, but it is not owned by the current user, so this app will not talk to it. Check which program created it, then try again.',
      button: 'Try again',
    },
    engineUnavailable: {
      title: 'quillmar cannot reach its engine',
      body: 'The place where the engine listens for this app cannot be used. Try again; if it keeps happening, restart your session.',
      button: 'Try again',
    },
    configInvalid: {
      title: 'The quillmar settings file is not valid',
      body: 'quillmar did not start. Fix or remove the file named below, then try again. The message never shows a value from it.',
      button: 'Try again',
    },
    keyStoreUnreachable: {
      title: 'quillmar could not open its keys',
      body: 'The system key store did not answer, so quillmar did not start. Check that it is running and unlocked, then try again.',
      button: 'Try again',
    },
    storageFailure: {
      title: 'quillmar could not open its data',
      body: 'Its data folder could not be read or written, so quillmar did not start. Check the disk and the permissions of the folder, then try again.',
      button: 'Try again',
    },
    starting: { title: 'Starting quillmar…', body: 'Looking for a running engine.' },
  },
  recovery: {
    cause: {
      entryMissing: {
        title: 'quillmar cannot find this device’s keys',
        body: 'This device’s data is still there, but a key that belongs to it is missing from the key store. If you can restore it, for example from a backup, do that and try again. Otherwise you can start over.',
        bodyRefused:
          'This device’s data is still there, but a key that belongs to it is missing from the key store. If you can restore it, for example from a backup, do that and try again.',
      },
      stateKeyMismatch: {
        title: 'This device’s data does not match its key',
        body: 'The data belongs to another device or to another key, so quillmar cannot open it. Restore the matching data or key and try again, or start over.',
        bodyRefused:
          'The data belongs to another device or to another key, so quillmar cannot open it. Restore the matching data or key and try again.',
      },
      entryMalformed: {
        title: 'quillmar cannot read this device’s keys',
        body: 'A key or the key file is damaged. Repair it and try again, or start over.',
        bodyRefused: 'A key or the key file is damaged. Repair it and try again.',
      },
      stateDamaged: {
        title: 'This device’s data is damaged',
        body: 'quillmar cannot read its database. Restore a copy and try again, or start over.',
        bodyRefused: 'quillmar cannot read its database. Restore a copy and try again.',
      },
      foreignState: {
        title: 'A data file is not a quillmar file',
        body: 'The file where quillmar keeps this device’s data is something else, so quillmar did not touch it. Move the file away, then try again. Nothing was changed.',
      },
      keyFileTooOpen: {
        title: 'The key file can be read by other users',
        body: 'quillmar keeps its keys in a file that other users of this computer could read, so it did not start. Make the file readable by you only, then try again.',
      },
      keyFileNotSelected: {
        title: 'quillmar found a key file but is using the system key store',
        body: 'This device may keep its keys in a key file, and this app was not told to use it. Nothing was changed. Starting over is not offered, because it could erase the wrong identity.',
      },
      newerState: {
        title: 'Update quillmar',
        body: 'This device’s data was written by a newer version of quillmar. Update the app. Nothing was changed.',
      },
    },
    refusal: {
      keyStoreUnreachable:
        'The key store did not answer, so quillmar cannot tell what starting over would erase. Check that it is running and unlocked, then try again.',
      foreignDatabase:
        'A data file is not a quillmar file, so starting over is not offered. Move the file away, then try again. Nothing was changed.',
      identityNotUsable: 'The identity cannot be read, so it cannot be kept. Nothing was changed.',
      keyFileNextToOsStore:
        'A key file was found next to the system key store, so this device may keep its keys in a file that this app was not told to use. Starting over is not offered, because it could erase the wrong identity. Nothing was changed.',
      osEntriesWithoutState:
        'The system key store holds keys, but this device has no data folder to match them. This may be the wrong folder, and the keys are shared by every folder of your user. Starting over is not offered. Nothing was changed.',
    },
    cli: {
      label: 'In a terminal',
      select:
        'To use the key file, start quillmar with the environment variable `QUILLMAR_KEY_STORE=file` (on Linux, `key_store = "file"` in the settings file works too).',
      reset:
        'To erase a device on purpose, run `quillmar reset --keystore file` for a device that keeps its keys in a key file, or `quillmar reset --keystore os` for the system key store.',
    },
    checking: 'Checking what starting over would do…',
    unchecked: 'quillmar could not check whether starting over is possible, so it is not offered.',
    tryAgain: 'Try again',
    resetFull: 'Reset this device',
    resetKeep: 'Keep this device’s identity and start over',
    actionsLabel: 'What you can do',
    undo: 'Starting over cannot be undone. You will see what it erases before anything happens.',
  },
  reset: {
    unfinished: plural('n', '{n} unfinished transfer will be removed.', '{n} unfinished transfers will be removed.', {
      zero: 'No unfinished transfers.',
    }),
  },
  transfers: {
    title: 'Transfers',
    summarySending: '{n} sending',
    summaryReceiving: '{n} receiving',
    summaryWaiting: '{n} waiting for you',
    summaryNone: 'Nothing in progress',
    chooseFiles: 'Choose files…',
    waitingForYou: '{n} waiting for you',
    dropTitle: 'Drop files here to send',
    dropHint: 'Regular files only. Folders are not supported yet.',
    filterLabel: 'Show',
    filterAll: 'All',
    filterActive: 'Active',
    filterNeedsYou: 'Needs you',
    filterFinished: 'Finished',
    allDevices: 'All devices',
    deviceFilterLabel: 'Show transfers of',
    clearFinished: 'Clear finished',
    listLabel: 'Transfer list',
    empty: 'No transfers yet.',
    emptyFiltered: 'No transfer matches this filter.',
    showMore: 'Show more',
    loadingMore: 'Loading…',
    loadFailed: 'The list could not be read.',
    from: 'From',
    toDevice: 'To',
    unknownDevice: 'Unknown device',
    waitingForAnswer: 'Waiting for your answer',
    progress: '{done} of {size}',
    rate: '{rate}',
    left: 'about {time} left',
    pausedSpace: 'Paused: not enough free space · resumes by itself',
    queued: 'Waiting: the other device is at its limit. Trying again automatically.',
    pausedByYou: 'Paused by you',
    pausedByOther: 'Paused by the other device',
    pausedWaiting: 'Paused: waiting for the other device',
    pausedSpaceOther: 'Paused: the other device has not enough free space · resumes by itself',
    verifying: 'Checking the file…',
    hashing: 'Preparing the file…',
    offered: 'Offering the file to the other device…',
    waitingForOther: 'Waiting for the other device to accept',
    awaitingVerify: 'Waiting for the other device to check the file',
    unknownState: 'Unknown state',
    completed: 'Completed',
    cancelled: 'Cancelled',
    failed: 'Failed',
    today: 'Today',
    yesterday: 'Yesterday',
    reasonOther: 'Stopped ({code})',
    reject: 'Reject',
    acceptDots: 'Accept…',
    showInFolder: 'Show in folder',
    pauseFile: 'Pause {file}',
    resumeFile: 'Resume {file}',
    cancelFile: 'Cancel {file}',
    actionRefused: 'The action was refused.',
    unavailable: 'The engine is not connected.',
    failedLocal: 'That did not work on this computer.',
    sep: ' · ',
    reasons: {
      E_POLICY_DENIED: 'The other device did not accept the file',
      E_INSUFFICIENT_SPACE: 'Not enough free space for the file',
      E_QUOTA_EXCEEDED: 'The other device is at its limit',
      E_SOURCE_CHANGED: 'The file changed while it was being sent',
      E_TRANSFER_EXPIRED: 'The offer or the transfer expired',
      E_TRANSFER_HASH_MISMATCH: 'The file arrived damaged',
      E_TRANSFER_OFFSET_INVALID: 'The transfer got out of step',
      E_TRANSFER_CONFLICT: 'The other device already has a different file under this transfer',
      E_STORAGE_FAILURE: 'The file could not be saved',
      E_PROTOCOL_VIOLATION: 'The other device did not follow the protocol',
      E_PEER_NOT_TRUSTED: 'The device is no longer trusted',
      E_TIMEOUT: 'The other device did not answer in time',
    },
    actionRefusedBy: {
      E_NOT_FOUND: 'This transfer is gone.',
      E_PROTOCOL_VIOLATION: 'This transfer is not in a state that allows this.',
      E_PEER_NOT_TRUSTED: 'This device is not trusted.',
      E_IPC_INVALID_PARAMS: 'The engine refused the request.',
    },
  },
  send: {
    defaultPill: 'Default target',
  },
  trust: {
    back: 'Back to devices',
    trusted: 'Trusted',
    notTrusted: 'Not trusted',
    onlineDirect: 'Online · Direct',
    onlineRelay: 'Online · Via relay',
    connecting: 'Connecting…',
    offline: 'Offline',
    pairedSeen: 'Paired {date} · {seen}',
    lastSeenNow: 'Last seen now',
    lastSeen: 'Last seen {time}',
    neverSeen: 'Not seen yet',
    identity: 'Identity',
    deviceName: 'Name on the device',
    alias: 'Your alias',
    aliasHint: 'Only you see the alias. Leave it empty to use the device’s own name.',
    aliasFailed: 'The alias could not be saved. ',
    fingerprints: 'Fingerprints',
    fingerprintsHint: 'Only needed if you want to double-check a pairing. Open this page on the other device and compare both lines.',
    thisDevice: '{name} (this device)',
    mayDo: 'What {name} may do',
    files: 'Files it sends to you',
    filesHint: 'Nothing is written to disk before you accept.',
    ask: 'Ask me',
    auto: 'Accept automatically',
    deny: 'Reject',
    autoNote: 'A file from this device arrives without a prompt, within the limits below.',
    largestFile: 'Largest file',
    unfinished: 'Space for unfinished downloads',
    pending: 'Offers waiting at once',
    noLimit: 'No limit',
    sendClipboard: 'Send my clipboard to this device',
    receiveClipboard: 'Receive its clipboard',
    receiveClipboardHint: 'Text it sends is copied to your clipboard.',
    revokeTitle: 'Stop trusting this device',
    revokeHint: 'Ends its sessions and transfers. It only affects this device.',
    revokeButton: 'Revoke…',
    repairTitle: 'Needs to be paired again',
    repairBody: 'Its trust was reset. Old trust is not restored automatically.',
    repairHint: 'Pair again to trust it. Transfers and clipboard stay paused until you do, and its old permissions are not brought back.',
    pairAgain: 'Pair again…',
    revoke: {
      title: 'Revoke device',
      close: 'Close',
      heading: { before: 'Revoke ', after: '?' },
      lead: 'Please read what this does.',
      local: 'It only happens on this device.',
      localText: '{name} may still think it is paired, but its connections are refused. Your other devices keep trusting it until you revoke it there too.',
      ends: 'Its transfers and connections end now.',
      endsText: 'Running and waiting transfers with {name} are cancelled.',
      secret: 'This device changes its discovery secret.',
      secretText: '{name} can no longer find this device on the network or through a relay.',
      again: 'To trust it again, pair again.',
      againText: 'The old trust is not restored by itself.',
      cancel: 'Cancel',
      confirm: 'Revoke {name}',
      working: 'Revoking…',
    },
    errors: {
      refused: 'The engine did not accept this.',
      unavailable: 'The engine is not reachable right now. Nothing was changed.',
      badToken: 'The access token is not valid. Paste it exactly as you received it, then try again.',
      relayRefused: 'The relay was not added: the address or the token was not accepted.',
      byCode: {
        E_NOT_FOUND: 'That device or relay is not known any more.',
        E_POLICY_DENIED: 'The engine did not allow this.',
      },
    },
  },
  clipboard: {
    title: 'Clipboard',
    lines: plural('n', '{n} line', '{n} lines'),
    cut: 'The rest of the text ({size}) is not shown here.',
    sentToMany: 'Sent to {n} devices',
  },
  relays: {
    title: 'Relays',
    summary: plural('total', '{n} of {total} relay connected', '{n} of {total} relays connected'),
    summaryNone: 'No relay added',
  },
  pairing: {
    ending: {
      expiredInvite: {
        body: plural('n', 'Codes work for up to {n} minute and only once. Nothing was paired.', 'Codes work for up to {n} minutes and only once. Nothing was paired.'),
      },
      timeout: {
        decide: {
          title: plural('n', 'You have {n} minute to decide', 'You have {n} minutes to decide', {
            two: 'You have two minutes to decide',
          }),
        },
      },
    },
  },
};

/** Looks up an entry by its dotted name; a missing name is a fault of the caller. */
export function entry(name) {
  let e = messages;
  for (const part of name.split('.')) {
    e = e?.[part];
    if (e === undefined) throw new Error(`no message entry ${name}`);
  }
  return e;
}

/** Picks the text of an entry for the given values (plural entries choose by their argument). */
export function pick(e, values = {}) {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'plural' in e) {
    const n = Number(values[e.plural]);
    if (n === 0 && e.zero !== undefined) return e.zero;
    if (n === 1) return e.one;
    if (n === 2 && e.two !== undefined) return e.two;
    return e.other;
  }
  throw new Error('not a text entry');
}
