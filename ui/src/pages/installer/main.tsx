import { mountPage } from '../../lib/mount';
import { InstallerRoot } from './InstallerRoot';

mountPage(<InstallerRoot />);
