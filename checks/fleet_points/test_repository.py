"""The repository and the collection as an operator gets them: published and signed, refused where they must be,
and installed on each controller from the web server once their signatures are checked, then linted and
sanity-tested there, its alerting rules checked and tested by promtool."""

import hashlib
import io
import json
import os
import subprocess
import tarfile

import pytest

from fleetlib import CONTROLLERS


def sha256(path):
    with open(path, 'rb') as stream:
        return hashlib.sha256(stream.read()).hexdigest()


def test_publish_signs_the_repository_and_the_collection_and_holds_no_private_key(repository):
    public, collection = repository.public, os.path.basename(repository.collection)
    assert subprocess.run(['grep', '-rl', 'PRIVATE KEY', public], capture_output=True).stdout == b''
    for signed in (['dists/bookworm/InRelease'], ['dists/trixie/InRelease'], ['SHA256SUMS.asc', 'SHA256SUMS']):
        assert subprocess.run(['gpg', '--batch', '--verify'] + signed, cwd=public, capture_output=True).returncode == 0
    with open(os.path.join(public, 'SHA256SUMS')) as sums:
        assert '%s  %s\n' % (sha256(repository.collection), collection) in sums.read()
    for packages in ('dists/%s/main/binary-%s/Packages' % (release, arch) for release in ('bookworm', 'trixie')
                     for arch in ('amd64', 'arm64')):
        with open(os.path.join(public, packages)) as stream:
            assert 'Version: %s\n' % repository.current in stream.read(), packages


def test_collection_refuses_an_untracked_tree_another_version_and_a_second_publication(repository):
    impostor = os.path.join(repository.scratch, 'impostor', os.path.basename(repository.collection))
    os.makedirs(os.path.dirname(impostor), exist_ok=True)
    manifest = json.dumps(dict(collection_info=dict(namespace='yrnagentrun', name='agent', version=repository.current)))
    with tarfile.open(impostor, 'w:gz') as tar:
        for name, text in (('MANIFEST.json', manifest.encode()), ('FILES.json', b'{}\n')):
            info = tarfile.TarInfo(name)
            info.size = len(text)
            tar.addfile(info, io.BytesIO(text))
    published = os.path.join(repository.public, os.path.basename(repository.collection))
    before = sha256(published)
    assert repository.sh('publish', repository.operator, impostor, check=False).returncode != 0
    assert sha256(published) == before
    built = os.path.join(repository.scratch, 'packages', 'bookworm-amd64')
    with open(os.path.join(built, 'refusals')) as refusals, open(repository.scratch + '/publish.log') as log:
        said = refusals.read() + log.read()
    for words in ('differ from what git holds', 'already published with other content',
                  'names version %s, debian/changelog %s' % (repository.current, repository.later)):
        assert said.count(words) == 1, said
    assert [name for name in os.listdir(built) if name.endswith('.tar.gz')] == [os.path.basename(repository.collection)]


@pytest.mark.parametrize('controller', CONTROLLERS)
def test_collection_installs_only_when_signed_then_lints_and_passes_sanity(controllers, controller):
    published = os.path.join(controllers.public, os.path.basename(controllers.collection))
    root = os.path.join(controllers.scratch, 'controller-' + controller, 'root')
    with open(published, 'ab') as stream:
        stream.write(b'\0')
    try:
        tampered = controllers.sh('install_collection', controller, 'tampered', '/root/tampered/collections',
                                  check=False)
    finally:
        os.truncate(published, os.path.getsize(published) - 1)
    assert '%s: FAILED' % os.path.basename(published) in tampered.stdout, tampered.stdout
    assert not os.path.exists(os.path.join(root, 'root/tampered/collections'))
    controllers.sh('install_collection', controller, 'proof', '/root/proof/collections')
    collection = '/root/proof/collections/ansible_collections/yrnagentrun/agent'
    lint = controllers.sh('in_root', root, 'cd %s && ANSIBLE_CONFIG=/root/proof/ansible.cfg '
                          'ansible-lint --offline --nocolor --profile production 2>&1' % collection, check=False)
    assert lint.returncode == 0, lint.stdout
    rules = controllers.sh('in_root', root, 'cd %s/extras/prometheus && promtool check rules yrnagent.rules.yml && '
                           'promtool test rules yrnagent.rules.test.yml 2>&1' % collection, check=False)
    assert rules.returncode == 0, rules.stdout
    # Debian 13 has no package of antsibull-docs-parser, which 2.19's validate-modules needs; 2.14 runs it.
    sanity = controllers.sh('in_root', root, "cd %s && /root/yrnagentrun/checks/ansible-test-offline sanity %s "
                            "--python $(python3 -c 'import sys; print(\"%%d.%%d\" %% sys.version_info[:2])') 2>&1" % (
                                collection, '' if controller == 'bookworm' else '--skip-test validate-modules'),
                            check=False)
    assert sanity.returncode == 0, sanity.stdout
