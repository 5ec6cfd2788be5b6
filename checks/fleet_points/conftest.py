"""The fleet's points' fixtures: the fleet, made once a run, and only as far as the points selected need it; the
later version, published once a point asks for it; and, where a point fails, the end of the plays it ran."""

import pytest

pytest.register_assert_rewrite('fleetlib')
import fleetlib  # noqa: E402 (after the rewrite is registered)

# The order in which the points leave the hosts where the next ones start; each point sets up its own start, so any
# order works, at the cost of more setup.
ORDER = ('test_repository.py', 'test_rollout.py', 'test_gate.py', 'test_status.py', 'test_versions.py',
         'test_outages.py', 'test_secrets.py', 'test_images.py', 'test_removal.py')


def pytest_collection_modifyitems(items):
    """Runs the points files in ORDER, each in its own order."""
    items.sort(key=lambda item: ORDER.index(item.path.name))


@pytest.fixture(scope='session')
def world(request):
    """The fleet, starting side by side what the selected points need: the packages' builds always, the
    controllers and the hosts' boots for the points that use them."""
    needs = set().union(*(item.fixturenames for item in request.session.items))
    return fleetlib.Fleet(boot='fleet' in needs, controllers=bool({'fleet', 'controllers'} & needs))


@pytest.fixture(scope='session')
def repository(world):
    """The fleet once its repository is published and served."""
    return world.repository()


@pytest.fixture(scope='session')
def controllers(repository):
    """The fleet once both controllers are made."""
    for release in fleetlib.CONTROLLERS:
        repository.wait(repository.making[release], 'the %s controller' % release)
    return repository


@pytest.fixture(scope='session')
def fleet(controllers):
    """The fleet once every host answers and each controller has the collection installed."""
    for name in fleetlib.HOSTS:
        controllers.answering(name)
    for release in fleetlib.CONTROLLERS:
        controllers.controller(release)
    return controllers


@pytest.fixture(scope='session')
def later(repository):
    """The later version, published beside this one."""
    if repository.later not in repository.published:
        repository.publish(repository.later)
    return repository.later


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Adds to a failed point's report the end of each play it ran."""
    outcome = yield
    report = outcome.get_result()
    world = item.funcargs.get('world') if hasattr(item, 'funcargs') else None
    if world is not None and report.when == 'call':
        if report.failed:
            for play in world.shown[-3:]:
                with open(play.path, errors='replace') as output:
                    report.sections.append(('play ' + play.path, ''.join(output.readlines()[-40:])))
        world.shown.clear()
